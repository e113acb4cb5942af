#include "host/events/sink_module.h"

#include "host/common/paths.h"
#include "host/common/user_error.h"

#include <dlfcn.h>

#include <filesystem>

namespace tool {

std::unique_ptr<SinkModule> load_sink_module(const ModuleName& name, const std::string& version) {
    std::string path, folder;
    for (const std::string& c : module_candidates(name.file)) {
        const std::string dir = std::filesystem::path(c).parent_path().string();
        std::error_code error;
        if (folder.empty() && std::filesystem::is_directory(dir, error)) folder = dir;
        if (path.empty() && is_file(c)) path = c;
    }
    const std::string what = std::string(name.option) + ": ";
    if (path.empty())
        throw UserError(what + name.file + " is not in " +
                        (folder.empty() ? "glacio-host's library folder" : folder) +
                        ": install the package " + name.package);
    // Bound at once, so a library the module lacks is told here, not later
    // on a thread of the sink.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw UserError(what + "cannot load " + path + ": " + ::dlerror() +
                        " (reinstall the package " + name.package + ")");
    const auto entry = reinterpret_cast<SinkModuleEntry>(::dlsym(handle, kSinkModuleEntry));
    if (entry == nullptr)
        throw UserError(what + path + " is not a glacio-host sink module (no " + kSinkModuleEntry +
                        ")");
    const char* module_version = "";
    std::unique_ptr<SinkModule> module(entry(version.c_str(), &module_version));
    if (!module)
        throw UserError(what + path + " is of glacio-host " + module_version + ", not " + version +
                        ": install " + name.package + " of the same version");
    return module;
}

void ModulePlug::prepare(RunContext& run) {
    module_ = load_sink_module(name_, run.version());
    module_->prepare(run);
}

}  // namespace tool
