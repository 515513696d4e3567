/*
 * Reports a system reset as not implemented and leaves the device alone.
 */
#include "legacy/device/SystemResetStandIn.h"

Task::TaskResult runSystemResetStandIn(EndDevice&) { return Task::TASK_RESULT_NOT_IMPLEMENTED; }
