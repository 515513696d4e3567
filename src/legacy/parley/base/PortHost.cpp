#include "legacy/parley/PortHost.h"
