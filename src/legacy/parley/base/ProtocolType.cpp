#include "legacy/parley/base/ProtocolType.h"
