#pragma once

#include "lattice/glue/SyncClientInternal.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KDX {
namespace LT {

// What resources use to talk to a device on their own: a middleware client of its own on the
// sync client's execution context, and the streamed GET and PUT of byte data.
class SyncClient : public SyncVerbs<JsonBody> {
public:
    using StreamFunction = SyncClientInternal::StreamFunction;

    static constexpr std::uint8_t kExecutionContext = 3;

    // One try; the first answer counts.
    explicit SyncClient(const std::string& serial);
    SyncClient(const std::string& serial, Retry retry);
    ~SyncClient() override;

    using SyncVerbs<JsonBody>::get;
    using SyncVerbs<JsonBody>::put;

    // Streamed: the answer carries the status alone. get collects the received bytes in data,
    // asking the callback (given the offset reached) for the parameters of every next part;
    // put sends data.
    TResponse get(const std::string& path, const std::string& body, std::vector<std::uint8_t>& data,
                  unsigned long timeoutMs, StreamFunction callback, bool keepPartial);
    TResponse put(const std::string& path, const std::string& body, std::vector<std::uint8_t>& data,
                  unsigned long timeoutMs);

private:
    // Every verb goes to the client that lives on the execution context.
    TResponse op(ltclient::Operation operation, const std::string& path, const std::string& body,
                 unsigned long timeoutMs) override;

    std::unique_ptr<SyncClientInternal> mInternal;
};

}  // namespace LT
}  // namespace KDX
