// The host's provider interface: what a plugin's get_providers() hands out.
//
// A provider has no state; the host keeps it by shared pointer and asks it for
// device objects, which the caller then owns and deletes through the virtual
// destructor of the device base. Both classes belong to the host, which
// defines their destructors and so owns their vtables and type information.
#pragma once

#include "framework/host.h"

#include <memory>
#include <vector>

class HOST_API Provider {
public:
    virtual ~Provider();
};

class HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override;
    // A new, independent device; ownership passes to the caller.
    virtual SMDSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The entry point every device plugin exports under this plain name.
using GetProvidersFn = ProviderList (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
