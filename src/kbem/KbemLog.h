#pragma once

#include "core/common/DebugLog.h"

// Every log line of the codec names its own source file.
#define KBEM_LOG(level, ...) ____debugOut(level, kLogSource, __LINE__, __VA_ARGS__)
