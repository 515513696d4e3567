#pragma once

namespace Task {

// The result of a device task. End devices turn it into a DeviceResult once, with
// EndDevice::taskResultToDeviceResult.
enum TaskResult {
    TASK_RESULT_OK = 0,
    TASK_RESULT_ERROR = -1,
    TASK_RESULT_ERROR_TIMEOUT = -2,
    TASK_RESULT_PORT_DISCONNECTED = -3,
    TASK_RESULT_PROTOCOL_ERROR = -4,
    TASK_RESULT_NOT_DONE = -5,
    TASK_RESULT_NOT_SUPPORTED = -6,
    TASK_RESULT_PORT_ERROR = -7,
    TASK_RESULT_NOT_IMPLEMENTED = -8,
};

// The base of every device task; end devices only pass pointers to it to progress callbacks.
class DeviceTask;

}  // namespace Task
