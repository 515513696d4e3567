#include "legacy/parley/protocols/AcwPacket.h"
