/*
 * Passes middleware notifications on to the task manager as events.
 */
#include "core/kdx/StandIns.h"

#include "core/common/Json.h"
#include "core/kdx/TaskManager.h"

namespace KDX {
namespace LT {

void Lattice::notify(const ltjson::Json& notification) {
    // Without a task manager the notification is dropped.
    if (const auto taskManager = mTaskManager.lock()) {
        taskManager->sendEvents(notification["Uri"].string_value(), notification.dump(), true);
    }
}

}  // namespace LT
}  // namespace KDX
