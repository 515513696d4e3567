#pragma once

#include <optional>

#include "legacy/device/base/TaskResult.h"

namespace Task {

// What the poll result of a CSP or ACW host means to a task: nothing for a normal poll, else
// the result that ends the task.
inline std::optional<TaskResult> hostPollFailure(int result) {
    switch (result) {
        case -1:
        case -2:
            return TASK_RESULT_ERROR;
        case -3:
            return TASK_RESULT_PORT_ERROR;
        case -4:
            return TASK_RESULT_NOT_SUPPORTED;
        default:
            return std::nullopt;
    }
}

}  // namespace Task
