// Requests whose byte stream is the caller's: GETs gathered from parts, PUTs of a buffer.
#include <utility>

#include "core/common/DebugLog.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/client/StreamValue.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace ltclient {

namespace {

constexpr char kLogSource[] = "ResourceClientStream.cpp";

// Carries the result number over unchanged, so a middleware 404 becomes a KDX status of 404.
KDX::Response errorResponse(lattice::Result status, std::string text) {
    return KDX::Response::makeError(static_cast<KDX::Status>(status), std::move(text));
}

}  // namespace

// Runs one stream request to its end and reports just the status; the response's text is dropped.
// Parameters that cannot be read give 400 before a call id is used or data is touched.
KDX::Status ResourceClient::streamResourceRequest(Operation op, const std::string& fullPath,
                                                  const std::string& body,
                                                  std::vector<std::uint8_t>& data,
                                                  unsigned long timeoutMs,
                                                  StreamCallback::Function callback,
                                                  bool keepPartial) {
    std::string path;
    std::string error;
    ltjson::Json parameters = requestParameters(fullPath, body, path, error);
    if (!error.empty()) {
        return static_cast<KDX::Status>(400);
    }
    OpData record(this, ++mLastCallId, op, path, std::move(parameters), mSerial, timeoutMs,
                  mDefaultTimeout, true);
    // The record keeps a bare pointer to the caller's vector, so data must stay valid until
    // execute returns. A non-null target also makes the result handler deliver the bytes there
    // instead of in the response.
    record.streamTarget = &data;
    record.streamCallback = std::move(callback);
    record.keepPartial = keepPartial;
    return execute(&record).status();
}

// Takes in one part of the stream. True means the operation is over and op->response is set; false
// means another part is to be requested. Result 100 announces more parts, 200 marks the last one,
// and any other result ends the stream as a failure.
bool ResourceClient::handleGetStreamResult(OpData* op, lattice::Result result,
                                           const lattice::Value& value) {
    if (result != 100 && result != 200) {
        handlePartialStreamResult(op);
        op->response = errorResponse(result, "[lt] Failed to get stream");
        return true;
    }
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    // A value that is no byte list counts as an empty part: the insert below then adds nothing,
    // and the result code still decides what happens next.
    if (!readByteList(value, data, length)) {
        length = 0;
    }
    // Without the caller's buffer the stream becomes one byte-list value, whose length field
    // has 24 bits: a longer stream would wrap it, so it ends here instead of growing further.
    if (op->streamTarget == nullptr &&
        length > lattice::ByteStream::kMaxLength - op->streamBuffer.size()) {
        // With 16777000 bytes gathered, 215 more still fit and a part of 216 ends up here.
        op->response = errorResponse(413, "[lt] byte stream longer than 16777215 bytes");
        return true;
    }
    if (op->streamTarget != nullptr) {
        const std::size_t gathered = op->streamTarget->size() + op->streamBuffer.size();
        // Bytes the caller already held count towards the limit. The remainder is computed only
        // once gathered is known to be within it, so the unsigned subtraction cannot wrap: with
        // 33554000 gathered, a part of 432 bytes fits and one of 433 is refused.
        if (gathered > kMaxStreamTargetLength || length > kMaxStreamTargetLength - gathered) {
            ____debugOut(LOG_LEVEL_ERROR, kLogSource, __LINE__,
                         "%s %s: byte stream longer than %zu bytes", "handleGetStreamResult",
                         op->path.c_str(), kMaxStreamTargetLength);
            // Dropping the gathered parts leaves the caller's buffer as it was, even when
            // keepPartial is set.
            op->streamBuffer.clear();
            op->response = errorResponse(413, "[lt] byte stream longer than 33554432 bytes");
            return true;
        }
    }
    op->streamBuffer.insert(op->streamBuffer.end(), data, data + length);
    if (result == 100) {
        if (!op->streamCallback) {
            return false;
        }
        const std::size_t held = op->streamTarget != nullptr ? op->streamTarget->size() : 0;
        // The current part was appended above, so it is included: 1000 bytes held before and 500
        // received give 1500.
        const auto offset = static_cast<StreamCallback::Input>(held + op->streamBuffer.size());
        const StreamCallback::Output text = op->streamCallback(offset);
        std::string error;
        ltjson::Json parameters = combineParameters(std::string(), text, error);
        if (error.empty()) {
            op->parameters = std::move(parameters);
            return false;
        }
        // Asking again with the same parameters could repeat the same part for ever.
        ____debugOut(LOG_LEVEL_ERROR, kLogSource, __LINE__, "%s invalid contract: %s",
                     "handleGetStreamResult", text.c_str());
        // The part just received is already in the buffer, so keepPartial delivers it too.
        handlePartialStreamResult(op);
        op->response = errorResponse(400, "[lt] invalid contract: " + error);
        return true;
    }
    if (op->streamTarget != nullptr) {
        swapOrCopyStreamResult(op);
        op->response = KDX::Response(static_cast<KDX::Status>(200), {}, {}, {});
        return true;
    }
    // getValue returns a view into this object's block, so stream has to outlive the formResponse
    // call. The length check above keeps the size within what the constructor accepts.
    const StreamValue stream(op->streamBuffer.data(), op->streamBuffer.size());
    op->response = formResponse(200, op->serial, stream.getValue());
    return true;
}

// Hands over what arrived before a failure, but only for a GET with a target and keepPartial set;
// otherwise the target is not touched.
void ResourceClient::handlePartialStreamResult(OpData* op) {
    if (op->operation == Operation::GET && op->streamTarget != nullptr && op->keepPartial) {
        swapOrCopyStreamResult(op);
    }
}

// Requires a non-null streamTarget, which both callers check first.
void ResourceClient::swapOrCopyStreamResult(OpData* op) {
    std::vector<std::uint8_t>& target = *op->streamTarget;
    if (target.empty()) {
        // Swapping hands the storage over without copying what may be megabytes.
        target.swap(op->streamBuffer);
    } else {
        target.insert(target.end(), op->streamBuffer.begin(), op->streamBuffer.end());
    }
    // Emptied so that a second call cannot append the same bytes again.
    op->streamBuffer.clear();
}

}  // namespace ltclient
