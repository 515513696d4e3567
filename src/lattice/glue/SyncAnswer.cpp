/*
 * Wraps a finished answer in a header and passes it to the collector under a fresh task id.
 */
#include "lattice/glue/SyncAnswer.h"

#include "core/kdx/Callback.h"
#include "core/kdx/Header.h"

namespace KDX {
namespace LT {

std::uint32_t SyncAnswer::deliver(SyncCallback<JsonBody>& collector, Status status,
                                  const std::string& path, const std::string* body) {
    // The atomic increment gives concurrent callers different ids; after 4294967295 the counter
    // wraps to 0 and the loop takes 1.
    std::uint32_t taskId = ++mLastTaskId;
    // 0 is no task to the collector.
    while (taskId == 0) taskId = ++mLastTaskId;
    Header header(status, path, body != nullptr ? body->size() : 0, {}, 0);
    if (header.mContentLength != 0) header.mContentType = kContentType;
    collector(taskId, RESPONSE, header, body);
    return taskId;
}

}  // namespace LT
}  // namespace KDX
