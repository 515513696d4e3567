#include "legacy/parley/base/ParleyException.h"
