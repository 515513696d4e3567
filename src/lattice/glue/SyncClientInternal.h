#pragma once

#include "core/kdx/BodyKinds.h"
#include "lattice/client/OpData.h"
#include "lattice/client/StreamCallback.h"
#include "lattice/glue/SyncAnswer.h"
#include "lattice/glue/SyncVerbs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ltclient {
class ResourceClient;
}

namespace KDX {
namespace LT {

// Blocking requests on middleware paths (/net/<serial>/...) through a JSON client of its own on
// the given execution context, retried while the answer's status is not an accepted one.
// Several threads may share one: each call waits for its own answer.
class SyncClientInternal : public SyncVerbs<JsonBody> {
public:
    using StreamFunction = ltclient::StreamCallback::Function;

    SyncClientInternal(const std::string& serial, Retry retry, std::uint8_t executionContext);
    ~SyncClientInternal() override;

    TResponse op(ltclient::Operation operation, const std::string& path, const std::string& body,
                 unsigned long timeoutMs) override;
    // The answer carries the status alone; the bytes travel in data.
    TResponse streamOp(ltclient::Operation operation, const std::string& path,
                       const std::string& body, unsigned long timeoutMs,
                       std::vector<std::uint8_t>& data, StreamFunction callback, bool keepPartial);

private:
    std::uint8_t mExecutionContext;
    // Passed to the client as its cache directory and version: it keeps no cache files.
    std::string mCacheDirectory;
    std::string mVersion;
    // Made and freed on its own execution context; null when the middleware is not up.
    std::unique_ptr<ltclient::ResourceClient> mClient;
    SyncAnswer mAnswers;
};

}  // namespace LT
}  // namespace KDX
