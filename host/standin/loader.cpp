#include "host/standin/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace standin {

namespace {
std::string dl_reason() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown reason";
}
}  // namespace

Plugin::Plugin(const std::string& path) : path_(path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw LoadError("plugin not found: " + path);
    if (!S_ISREG(st.st_mode)) throw LoadError("plugin is not a regular file: " + path);
    // RTLD_NOW: a plugin that needs a host symbol this process lacks is refused
    // here, not at the first call that would need it.
    // A name with no slash is the file it names (in the current folder), as
    // the stat above took it, not a library for dlopen to look for.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw LoadError("cannot load plugin " + path + ": " + dl_reason());
    dlerror();
    void* sym = dlsym(handle_, kGetProvidersSymbol);
    if (sym == nullptr) {
        dlclose(handle_);
        throw LoadError("not a device plugin (no " + std::string(kGetProvidersSymbol) +
                        " entry point): " + path);
    }
    get_providers_ = reinterpret_cast<GetProvidersFn>(sym);
}

Plugin::~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
}

ProviderList Plugin::providers() const { return get_providers_(); }

DevicePtr Plugin::create_device() const {
    for (const auto& p : providers()) {
        if (const auto* dp = dynamic_cast<const SMDSPDeviceProvider*>(p.get()))
            return DevicePtr(dp->create());
    }
    throw LoadError("plugin offers no device provider: " + path_);
}

}  // namespace standin
