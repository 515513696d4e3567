#pragma once

#include "legacy/device/TaskResult.h"

class EndDevice;

// Stands in for the NSP system-reset task until the NSP command tasks exist: it sends nothing
// and answers TASK_RESULT_NOT_IMPLEMENTED. EndDevice::restart calls it only on an NSP host.
Task::TaskResult runSystemResetStandIn(EndDevice& device);
