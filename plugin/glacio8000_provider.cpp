#include "plugin/glacio8000_provider.h"

#include "glacio8000/device.h"

VQZ_Glacio8000Provider::~VQZ_Glacio8000Provider() = default;

// A throwing constructor releases the memory before the exception passes on.
SMDSPDevice* VQZ_Glacio8000Provider::create() const { return new VQZ_Glacio8000(); }
