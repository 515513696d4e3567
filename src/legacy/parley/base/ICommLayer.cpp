#include "legacy/parley/ICommLayer.h"
