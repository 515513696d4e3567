/*
 * Sends a client's requests to the Lattice instance and filters the PUT and SUBSCRIBE answers
 * before the client's own callbacks see them. Most calls add the client's id, and where needed a
 * fresh request id, and pass straight on. A PUT that ends in a byte stream takes a longer path:
 * streamPut claims a slot and sends the leading parameters, then onPutResultSys sends a part for
 * each kContinue until another result or a failure ends the transfer. mStreamSlot ties these steps
 * together, and endStreamTransfer gives the slot back.
 */
#include "lattice/middleware/engine/ResourceClient.h"

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/StreamTransfer.h"
#include "lattice/middleware/engine/TimerPool.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice {

// The fields are the request id pointer, the time-out and the flag bits. The constants below add
// one bit to this 0x02, as in 0x06 = 0x02 | 0x04, except NotCriticalSubscription, which clears it.
const ResourceClient_AsyncRequestOptions ResourceClient_AsyncRequestOptions::Empty{nullptr, 0,
                                                                                   0x02};
const ResourceClient_AsyncRequestOptions ResourceClient_AsyncRequestOptions::ForceAsync{nullptr, 0,
                                                                                        0x03};
const ResourceClient_AsyncRequestOptions
    ResourceClient_AsyncRequestOptions::NotCriticalSubscription{nullptr, 0, 0x00};
const ResourceClient_AsyncRequestOptions ResourceClient_AsyncRequestOptions::NoResponseRequired{
    nullptr, 0, 0x06};
const ResourceClient_AsyncRequestOptions ResourceClient_AsyncRequestOptions::ForceReceiverDataType{
    nullptr, 0, 0x0A};
// Not zero, so by default getResource passes the client's own id and releaseResource passes true.
const ResourceClient_RequestOptions ResourceClient_RequestOptions::Empty{1};
const ResourceProvider_ResponseOptions ResourceProvider_ResponseOptions::Empty{0};
const ResourceProvider_ResponseOptions ResourceProvider_ResponseOptions::ForceAsync{1};

ResourceClient::ResourceClient(const char* /*name*/, std::uint8_t executionContextId)
    : mExecutionContextId(executionContextId) {
    // Only the base part exists at this point, so a callback made now would reach the empty
    // defaults and not the derived class.
    Lattice::getInstance().bindClient(*this);
}

ResourceClient::~ResourceClient() {
    // A transfer still running would hold its slot for good.
    endStreamTransfer();
    Lattice::getInstance().unbindClient(*this);
}

// Gives 1 to 65535 and then 1 again: after 65535 the cast wraps the counter to 0, which the next
// call turns into 1. Zero must stay unused because onPutResultSys reads a first request id of 0 as
// no transfer. The counter has no lock, so one client's requests must not be started from two
// threads at once.
std::uint16_t ResourceClient::nextRequestId() {
    std::uint16_t id = mRequestIdCounter;
    if (id == 0) {
        id = 1;
    }
    mRequestIdCounter = static_cast<std::uint16_t>(id + 1);
    return id;
}

Result ResourceClient::getResource(const char* path, ResourceId& resourceId,
                                   const RequestOptions& options) {
    return Lattice::getInstance().getLocalResource(
        path, resourceId, options.mFlags != 0 ? getId() : ClientId(ID_INVALID_CLIENT), true);
}

Result ResourceClient::releaseResource(ResourceId resourceId, const RequestOptions& options) {
    return Lattice::getInstance().releaseResource(resourceId, getId(), options.mFlags != 0);
}

Result ResourceClient::asyncGetResource(const char* path, const AsyncRequestOptions& options) {
    const std::uint16_t id = nextRequestId();
    // Written before the instance gets the request, so a callback that runs before this method
    // returns can already be matched to it. The id is set even if the call then fails.
    if (options.mRequestId != nullptr) {
        *options.mRequestId = id;
    }
    return Lattice::getInstance().asyncGetResource(path, getId(), id, options.mTimeoutMs);
}

Result ResourceClient::asyncReleaseResource(ResourceId resourceId,
                                            const AsyncRequestOptions& options) {
    const std::uint16_t id = nextRequestId();
    if (options.mRequestId != nullptr) {
        *options.mRequestId = id;
    }
    return Lattice::getInstance().asyncReleaseResource(resourceId, getId(), id, options.mTimeoutMs);
}

Result ResourceClient::asyncRequestInternal(ResourceId resourceId, std::uint8_t requestType,
                                            const AsyncRequestOptions& options,
                                            const ParameterList& parameters) {
    ClientId clientId = getId();
    // The bit moves from the request type to the client id's flags. It has to be gone before the
    // comparison with REQUEST_PUT below, or a PUT sent with 0x80 set would miss the stream path.
    if ((requestType & kSkipValidation) != 0) {
        clientId.getFlags() |= ClientId::kSkipParameterValidation;
        requestType = static_cast<std::uint8_t>(requestType & ~kSkipValidation);
    }
    if (!options.has(AsyncRequestOptions::kCriticalSubscription)) {
        clientId.getFlags() |= ClientId::kNonCriticalSubscription;
    }
    if (options.has(AsyncRequestOptions::kNoResponseRequired)) {
        clientId.getFlags() |= ClientId::kNoResponse;
        // Set now because there may be no answer to set it later, as onSubscribeResultSys does for
        // a successful subscription.
        mSweep = 1;
    }
    const std::uint16_t id = nextRequestId();
    if (options.mRequestId != nullptr) {
        *options.mRequestId = id;
    }
    Request request(Request::KIND_PENDING, requestType, id, clientId, resourceId);
    const std::size_t count = parameters.getCount();
    // Only the last parameter decides whether this is a stream PUT; a byte list further forward
    // goes out as an ordinary parameter.
    const Value* last = count > 0 ? parameters.getValue(count - 1) : nullptr;
    if (requestType == REQUEST_PUT && last != nullptr && last->getType() == LIST_OF_BYTES) {
        return streamPut(request, options, parameters);
    }
    return Lattice::getInstance().asyncRequest(request, parameters, options);
}

namespace {

// The parts travel as their own requests and their answers drive the transfer, so they are
// always queued and always answered.
ResourceClient_AsyncRequestOptions partOptions(std::uint64_t timeoutMs) {
    return {nullptr, timeoutMs,
            static_cast<std::uint8_t>(ResourceClient_AsyncRequestOptions::kForceAsync |
                                      ResourceClient_AsyncRequestOptions::kCriticalSubscription)};
}

}  // namespace

// Sends all parameters but the last and keeps the stream back until the provider asks for it. With
// two parameters and a stream, leading is 2 and the first request carries just those two. The
// checks come before the slot is claimed, so a refusal there has nothing to give back.
Result ResourceClient::streamPut(Request& request, const AsyncRequestOptions& options,
                                 const ParameterList& parameters) {
    const std::size_t leading = parameters.getCount() - 1;
    const Value& stream = *parameters.getValue(leading);
    if (mStreamSlot != kNoStreamSlot) {
        request.setHandled();
        return kLocked;
    }
    // Seven leading parameters fill head exactly and put the stream at index 7, the last position
    // ResourceProvider::onPutSys accepts for one.
    if (leading > kMaxStreamPutParameters || stream.getData() == nullptr) {
        request.setHandled();
        return kBadRequest;
    }
    Lattice& instance = Lattice::getInstance();
    const std::uint8_t slot = instance.allocateStreamSlot(mLocalClientId);
    StreamTransfer* transfer =
        slot != kNoStreamSlot ? instance.getStreamTransfer(slot, mLocalClientId) : nullptr;
    if (transfer == nullptr) {
        request.setHandled();
        return kNoRoom;
    }
    // The answers drive the transfer: without them a lost route or a time-out would go
    // unreported and the slot would never come back.
    ClientId clientId = request.getClientId();
    clientId.getFlags() &= static_cast<std::uint8_t>(~ClientId::kNoResponse);
    request.setClientId(clientId);
    // The slot and the ids must be in place before the request goes out, since onPutResultSys
    // finds the transfer through them when the answer comes.
    mStreamSlot = slot;
    // The first id stays fixed for the final callback, while the current one moves on with each
    // part. Both start out the same.
    transfer->mFirstRequestId = request.getRequestId();
    transfer->mCurrentRequestId = request.getRequestId();
    transfer->mClientId = clientId;
    transfer->mTimeoutMs = options.mTimeoutMs;
    transfer->mStream = stream;

    ParameterListInstance<kMaxStreamPutParameters> head;
    head.setCount(leading);
    for (std::size_t i = 0; i < leading; ++i) {
        head[i] = *parameters.getValue(i);
    }
    const Result result = instance.asyncRequest(request, head, partOptions(options.mTimeoutMs));
    // No answer will drive a request that was refused at once, so the slot is freed here and the
    // caller learns of it from the returned result.
    if (result != kOk && result != kAccepted) {
        endStreamTransfer();
    }
    return result;
}

// Resetting mStreamSlot makes a second call do nothing, so the destructor can call this whether or
// not a transfer is running.
void ResourceClient::endStreamTransfer() {
    if (mStreamSlot != kNoStreamSlot) {
        Lattice::getInstance().freeStreamSlot(mStreamSlot, mLocalClientId);
        mStreamSlot = kNoStreamSlot;
    }
}

Result ResourceClient::asyncSubscribeLocalResources(std::uint16_t count,
                                                    const std::uint16_t* localResourceIds,
                                                    bool critical, bool noResponse) {
    if (noResponse) {
        mSweep = 1;
    }
    return Lattice::getInstance().asyncSubscribeLocalResources(count, localResourceIds, critical,
                                                               noResponse, getId());
}

Result ResourceClient::asyncUnsubscribeLocalResources(std::uint16_t count,
                                                      const std::uint16_t* localResourceIds,
                                                      bool noResponse) {
    return Lattice::getInstance().asyncUnsubscribeLocalResources(count, localResourceIds,
                                                                 noResponse, getId());
}

// Answers that don't match the current part, such as those to an ordinary PUT sent meanwhile, go
// to onPutResult unchanged. If a stream PUT starts as request 5 and its parts go out as 6 and 7,
// the client sees one callback, with id 5.
void ResourceClient::onPutResultSys(std::uint16_t requestId, ResourceId resourceId, Result result,
                                    const Value& value) {
    StreamTransfer* transfer =
        mStreamSlot != kNoStreamSlot
            ? Lattice::getInstance().getStreamTransfer(mStreamSlot, mLocalClientId)
            : nullptr;
    if (transfer != nullptr && transfer->mFirstRequestId != 0 &&
        transfer->mCurrentRequestId == requestId) {
        if (result == kContinue) {
            const auto* stream = static_cast<const ByteStream*>(transfer->mStream.getData());
            // mStreamSent lets an empty stream send its one part: without it, 0 >= 0 would end the
            // transfer at the first kContinue.
            if (transfer->mStreamSent && stream->getPosition() >= stream->getTotalLength()) {
                // Asked for more than there is: going on would send empty parts forever.
                result = kBadGateway;
            } else {
                const std::uint16_t id = nextRequestId();
                // Changed before sending, so that the answer to this part is recognised and a late
                // answer to the one before is not.
                transfer->mCurrentRequestId = id;
                transfer->mStreamSent = true;
                Request request(Request::KIND_PENDING, REQUEST_PUT, id, transfer->mClientId,
                                resourceId);
                ParameterListInstance<1> part;
                part.setCount(1);
                part[0] = transfer->mStream;
                const Result sent = Lattice::getInstance().asyncRequest(
                    request, part, partOptions(transfer->mTimeoutMs));
                if (sent == kOk || sent == kAccepted) {
                    return;
                }
                // A part that can't be sent ends the transfer, and its error becomes the final
                // result.
                result = sent;
            }
        }
        // The id is read before the slot is given back. The slot is freed before the callback, so
        // onPutResult may start the next stream PUT without getting kLocked.
        requestId = transfer->mFirstRequestId;
        endStreamTransfer();
    }
    onPutResult(requestId, resourceId, result, value);
}

void ResourceClient::onSubscribeResultSys(const Request& request, Result result,
                                          const Value& value) {
    if ((request.getClientId().getFlags() & ClientId::kNoResponse) == 0) {
        onSubscribeResult(request.getRequestId(), request.getResourceId(), result, value);
    }
    // A value that comes with the answer is delivered as a first notification, even when
    // kNoResponse has suppressed onSubscribeResult.
    if (value.getType() != NONE) {
        onNotify(request.getResourceId(), value, ParameterList::Empty);
    }
    if (mSweep == 0 && result == kOk) {
        mSweep = 1;
    }
}

// Without a timer pool the result is kNoTimer, so compare with that before keeping the id.
std::uint16_t ResourceClient::startTimer(std::uint32_t periodMs, bool continuous) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    return timers != nullptr
               ? timers->start(periodMs, continuous, mExecutionContextId, mLocalClientId)
               : TimerPool::kNoTimer;
}

bool ResourceClient::rescheduleTimer(std::uint16_t timerId, std::uint32_t periodMs) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    return timers != nullptr && timers->reschedule(timerId, periodMs, mLocalClientId);
}

bool ResourceClient::stopTimer(std::uint16_t timerId) {
    TimerPool* timers = Lattice::getInstance().getTimerPool();
    // stop takes the owner first and the timer second, the reverse of reschedule. Both are 16-bit
    // numbers, so a swap would still compile.
    return timers != nullptr && timers->stop(mLocalClientId, timerId);
}

}  // namespace lattice
