#include "legacy/parley/protocols/CspPacket.h"
