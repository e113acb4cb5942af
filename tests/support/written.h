// What a sink wrote to a LineOutput, read back: the output is a temporary
// file of the test's own, gone when the test ends.
#pragma once

#include "host/common/std_streams.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

class Written {
public:
    Written() : file_(std::tmpfile(), &std::fclose), out_(file_.get(), "test output") {}
    tool::LineOutput& out() { return out_; }
    std::string text() {
        std::fflush(file_.get());
        std::rewind(file_.get());
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_.get())) != 0;)
            s.append(buf, n);
        return s;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    tool::LineOutput out_;
};

}  // namespace test_support
