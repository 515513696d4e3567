/*
 * Forwards every request to an internal client that is created for a fixed execution context.
 * Plain verbs reach it through the overridden op, while the byte-data forms of get and put call
 * its streaming method directly.
 */
#include "lattice/glue/SyncClient.h"

namespace KDX {
namespace LT {

SyncClient::SyncClient(const std::string& serial) : SyncClient(serial, Retry{0, {}, {}}) {}

// The base gets an empty Retry because the caller's policy moves into the internal client, which
// does the waiting; giving it to both would state the policy twice.
SyncClient::SyncClient(const std::string& serial, Retry retry)
    : SyncVerbs<JsonBody>(Retry{}, nullptr),
      mInternal(std::make_unique<SyncClientInternal>(serial, std::move(retry), kExecutionContext)) {
}

SyncClient::~SyncClient() = default;

SyncClient::TResponse SyncClient::op(ltclient::Operation operation, const std::string& path,
                                     const std::string& body, unsigned long timeoutMs) {
    return mInternal->op(operation, path, body, timeoutMs);
}

SyncClient::TResponse SyncClient::get(const std::string& path, const std::string& body,
                                      std::vector<std::uint8_t>& data, unsigned long timeoutMs,
                                      StreamFunction callback, bool keepPartial) {
    return mInternal->streamOp(ltclient::Operation::GET, path, body, timeoutMs, data,
                               std::move(callback), keepPartial);
}

// Sending needs no callback for further parts and has no partial result to keep, hence null and
// false.
SyncClient::TResponse SyncClient::put(const std::string& path, const std::string& body,
                                      std::vector<std::uint8_t>& data, unsigned long timeoutMs) {
    return mInternal->streamOp(ltclient::Operation::PUT, path, body, timeoutMs, data, nullptr,
                               false);
}

}  // namespace LT
}  // namespace KDX
