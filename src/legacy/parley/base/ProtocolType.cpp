#include "legacy/parley/ProtocolType.h"
