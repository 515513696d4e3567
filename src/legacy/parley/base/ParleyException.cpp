#include "legacy/parley/ParleyException.h"
