// The provider interface: what a plugin's get_providers() hands out.
//
// A provider has no state; the host keeps it by shared pointer and asks it for
// device objects, which the caller then owns and deletes through the virtual
// destructor of the device base. The classes are the plugin's own, not the
// host's: their destructors are defined here, inline, so the plugin has its
// own vtables and type information for them and asks the host for none (a
// host that includes this header has its copies too, and a dynamic_cast
// across the two finds the type by its name).
#pragma once

#include "framework/host.h"

#include <memory>
#include <vector>

class Provider {
public:
    virtual ~Provider() = default;
};

class SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override = default;
    // A new, independent device; ownership passes to the caller.
    virtual SMDSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The entry point every device plugin exports under this plain name.
using GetProvidersFn = ProviderList (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
