/*
 * Runs blocking requests through a node that is held weakly and feeds each answer into the
 * collector inherited from the base. Both request methods lock the node, then give the base's wait
 * a lambda that performs one attempt and returns the task id under which its answer was delivered.
 * The plain request delivers status and message, the streamed one the status alone.
 */
#include "lattice/glue/Sync.h"

#include "core/common/DebugLog.h"
#include "lattice/glue/Lattice.h"

namespace KDX {
namespace LT {
namespace {

// The answer is in the collector before the wait starts; this only bounds a lost one.
constexpr std::uint64_t kAnswerWaitMs = 5000;

}  // namespace

template <class Body>
Sync<Body>::Sync(std::weak_ptr<Lattice> lattice, std::set<Status> accepted, std::uint32_t attempts,
                 std::uint32_t pauseMs)
    : SyncVerbs<Body>(Retry{attempts, std::chrono::milliseconds(pauseMs), std::move(accepted)},
                     nullptr),
      mLattice(std::move(lattice)) {}

template <class Body>
Sync<Body>::~Sync() = default;

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::op(ltclient::Operation operation,
                                              const std::string& path, const std::string& body,
                                              unsigned long timeoutMs) {
    if (mLogContract) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "KDX::LT::Sync request uri: %s, contract: %s", path.c_str(), body.c_str());
    } else {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "KDX::LT::Sync request uri: %s",
                     path.c_str());
    }
    // Locking once, before the wait, keeps the node alive across every attempt of this call. If it
    // is already gone, the caller gets INTERNAL_SERVER_ERROR at once, with no attempt and no
    // pause.
    const std::shared_ptr<Lattice> lattice = mLattice.lock();
    if (!lattice) return TResponse(INTERNAL_SERVER_ERROR);
    return this->waitFor(
        [&]() -> std::uint32_t {
            const Response answer = lattice->doSync(operation, path, body, timeoutMs);
            // The answer is a local of the lambda and is passed by address, so the message is
            // valid only until this attempt returns.
            return mAnswers.deliver(*this->mCollector, answer.status(), path, &answer.message());
        },
        true, kAnswerWaitMs);
}

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::streamOp(ltclient::Operation operation,
                                                    const std::string& path,
                                                    const std::string& body,
                                                    unsigned long timeoutMs,
                                                    std::vector<std::uint8_t>& data,
                                                    StreamFunction callback, bool keepPartial) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "KDX::LT::Sync stream request uri: %s, contract: %s", path.c_str(), body.c_str());
    const std::shared_ptr<Lattice> lattice = mLattice.lock();
    if (!lattice) return TResponse(INTERNAL_SERVER_ERROR);
    return this->waitFor(
        [&]() -> std::uint32_t {
            // The callback is passed as it is and not moved, because a retry runs this lambda
            // again and needs it intact.
            const Status status = lattice->streamResourceRequest(operation, path, body, data,
                                                                 timeoutMs, callback, keepPartial);
            return mAnswers.deliver(*this->mCollector, status, path, nullptr);
        },
        true, kAnswerWaitMs);
}

// The member bodies are visible only in this source, and the header declares this instantiation
// extern. Another body kind needs its own line here, or its users fail to link.
template class Sync<JsonBody>;

}  // namespace LT
}  // namespace KDX
