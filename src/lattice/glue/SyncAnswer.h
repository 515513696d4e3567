#pragma once

#include "core/kdx/BodyKinds.h"
#include "core/kdx/Sync.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace KDX {
namespace LT {

// Hands the answer of one blocking middleware request to a helper's collector under a task id
// of its own. A fixed id would let two threads sharing a helper take each other's answers.
class SyncAnswer {
public:
    // body null: a streamed request, whose bytes travel apart and whose answer is the status
    // alone. Answers the task id to wait for.
    std::uint32_t deliver(SyncCallback<JsonBody>& collector, Status status, const std::string& path,
                          const std::string* body);

private:
    std::atomic<std::uint32_t> mLastTaskId{0};
};

}  // namespace LT
}  // namespace KDX
