#include "core/common/VellumException.h"
