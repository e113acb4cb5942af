// Serial wire framing between the stand-in host and a unit.
#pragma once
