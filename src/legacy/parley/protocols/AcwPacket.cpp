#include "legacy/parley/AcwPacket.h"
