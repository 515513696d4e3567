#include "legacy/parley/usb/UsbDriverException.h"
