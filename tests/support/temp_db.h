// A history database path of the test's own, in the test folder and named
// with the process's id, removed with its WAL files before and after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

class TempDb {
public:
    explicit TempDb(const std::string& name)
        : path_(::testing::TempDir() + "glacio_db_" + std::to_string(getpid()) + "_" + name) {
        remove();
    }
    ~TempDb() { remove(); }
    TempDb(const TempDb&) = delete;
    TempDb& operator=(const TempDb&) = delete;

    const std::string& path() const { return path_; }
    // The file's bytes as they are now.
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    void remove() const {
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    }
    std::string path_;
};

}  // namespace test_support
