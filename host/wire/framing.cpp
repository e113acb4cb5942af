#include "host/wire/framing.h"
