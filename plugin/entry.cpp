// The plugin's only exported symbol.
#include "plugin/glacio8000_provider.h"

#include <memory>

// The host looks the entry point up by its plain name, so it has C linkage
// even though it returns a C++ list: host and plugin share the C++ ABI.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
    ProviderList providers;
    providers.push_back(std::make_shared<VQZ_Glacio8000Provider>());
    return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
