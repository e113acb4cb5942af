// The provider through which the host creates Glacio8000 devices.
#pragma once

#include "plugin/provider.h"

class VQZ_Glacio8000Provider : public SMDSPDeviceProvider {
public:
    ~VQZ_Glacio8000Provider() override;
    SMDSPDevice* create() const override;
};
