#include "legacy/parley/base/ICommLayer.h"
