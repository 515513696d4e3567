#include "legacy/parley/CspPacket.h"
