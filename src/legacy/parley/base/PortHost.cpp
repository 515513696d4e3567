#include "legacy/parley/base/PortHost.h"
