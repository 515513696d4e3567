#include "legacy/parley/UsbDriverException.h"
