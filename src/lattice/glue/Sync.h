#pragma once

#include "core/kdx/BodyKinds.h"
#include "lattice/client/OpData.h"
#include "lattice/client/StreamCallback.h"
#include "lattice/glue/SyncAnswer.h"
#include "lattice/glue/SyncVerbs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace KDX {
namespace LT {

class Lattice;

// Blocking requests on middleware paths through the Lattice node's shared client, retried
// while the answer's status is not an accepted one. Holds the node only while a call runs, so
// a resource keeping one never keeps the node alive. Several threads may share one: each call
// waits for its own answer.
template <class Body>
class Sync : public SyncVerbs<Body> {
public:
    using typename SyncVerbs<Body>::TResponse;
    using typename SyncVerbs<Body>::Retry;
    using StreamFunction = ltclient::StreamCallback::Function;

    Sync(std::weak_ptr<Lattice> lattice, std::set<Status> accepted, std::uint32_t attempts,
         std::uint32_t pauseMs);
    ~Sync() override;

    TResponse op(ltclient::Operation operation, const std::string& path, const std::string& body,
                 unsigned long timeoutMs) override;
    // The answer carries the status alone; the bytes travel in data.
    TResponse streamOp(ltclient::Operation operation, const std::string& path,
                       const std::string& body, unsigned long timeoutMs,
                       std::vector<std::uint8_t>& data, StreamFunction callback, bool keepPartial);

    // On: each request is logged with its body at DEBUG; off: only its path, at TRACE (for
    // bodies too large or too private for the log).
    void setLogContract(bool on) { mLogContract = on; }

private:
    std::weak_ptr<Lattice> mLattice;
    SyncAnswer mAnswers;
    bool mLogContract = true;
};

extern template class Sync<JsonBody>;

}  // namespace LT
}  // namespace KDX
