// Loads a device plugin the way the controller does: dlopen the file, look up
// get_providers, and create devices through the provider it hands out.
#pragma once

#include "plugin/provider.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace standin {

// A plugin that cannot be used; what() is one line naming the file and why.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceDeleter {
    void operator()(SMDSPDevice* d) const { delete d; }
};
using DevicePtr = std::unique_ptr<SMDSPDevice, DeviceDeleter>;

class Plugin {
public:
    // Throws LoadError for a missing file, a file that is not a shared object
    // (or needs host symbols this process lacks) and a missing entry point.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& path() const { return path_; }

    // A fresh list from the plugin's entry point.
    ProviderList providers() const;

    // A new device from the first device provider. Every device must be
    // deleted before the Plugin, whose destructor unloads the code.
    DevicePtr create_device() const;

private:
    std::string path_;
    void* handle_ = nullptr;
    GetProvidersFn get_providers_ = nullptr;
};

}  // namespace standin
