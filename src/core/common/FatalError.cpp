#include "core/common/FatalError.h"
