/*
 * Serves firmware images from memory to devices that fetch them chunk by chunk. startTransfer
 * reads an image whole, files it under the device's serial and sends the device the resource id
 * and the size; the device's get requests then cut the image piece by piece until its end.
 * Meanwhile the flasher polls state, which also drops a transfer that has finished or frozen.
 * Requests carry just a lattice id, so the serial behind it is asked for once and remembered. The
 * transfer map, the id map and each transfer have their own mutex, and the methods here lock them
 * one after another, not nested.
 */
#include "resources/firmware/FirmwareProvider.h"

#include "core/common/DebugLog.h"
#include "lattice/glue/SyncClient.h"
#include "lattice/glue/SyncClientInternal.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace KDX {
namespace LT {

namespace {

constexpr const char* kProviderName = "FirmwareProvider";

// A parameter as a whole number; false when absent or not an integer.
bool readSigned(const lattice::ParameterList& parameters, std::size_t index, std::int64_t& out) {
    const lattice::Value* value =
        index < parameters.getCount() ? parameters.getValue(index) : nullptr;
    // Covers an index past the end as well as a value without data, so callers need not check the
    // count first.
    if (value == nullptr || value->getData() == nullptr) return false;
    switch (value->getType()) {
        case lattice::INT8:
        case lattice::UINT8:
        case lattice::INT16:
        case lattice::UINT16:
        case lattice::INT32:
        case lattice::UINT32:
        case lattice::INT64:
            out = value->castTo<std::int64_t>();
            return true;
        case lattice::UINT64: {
            const auto wide = value->castTo<std::uint64_t>();
            // Capped instead of wrapped: 2^63 becomes 2^63 - 1, which the later range checks
            // refuse as too large, where a wrapped value would be negative.
            out = wide > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                               : static_cast<std::int64_t>(wide);
            return true;
        }
        default:
            return false;
    }
}

// Tells a parameter that was left out from one of the wrong type: getChunk passes over the first
// and refuses the second.
bool present(const lattice::ParameterList& parameters, std::size_t index) {
    const lattice::Value* value =
        index < parameters.getCount() ? parameters.getValue(index) : nullptr;
    return value != nullptr && value->getType() != lattice::NONE;
}

}  // namespace

// One image on its way to one device. The device's requests cut it on the provider's
// execution context while the flasher's thread asks its state.
struct FirmwareProvider::FwTransferData {
    // kLast means that this chunk reaches the end of the image; kMore means that bytes remain
    // after it.
    enum class Cut { kFailed, kMore, kLast };

    // Called with the length of each chunk while the transfer's mutex is held, so it must be quick
    // and must not call state for the same serial.
    Progress progress;
    // A steady clock, so that setting the system time cannot make a transfer look frozen.
    std::chrono::steady_clock::time_point lastChunkTime = std::chrono::steady_clock::now();
    // Filled before the transfer enters the map and not changed afterwards, which is why
    // onGetRequest may look at it without the lock.
    std::vector<std::uint8_t> image;
    std::uint64_t size = 0;
    // The last chunk handed out, as a byte stream (header, then the bytes).
    std::vector<std::uint8_t> chunkBuffer;
    // Offset of the next byte to hand out. The device may move it, back or forward, within the
    // image.
    std::uint64_t position = 0;
    // Bytes handed out so far, going back in the image included.
    std::uint64_t served = 0;
    // Zero until the first valid request, then fixed for the rest of the transfer.
    std::uint16_t chunkSize = 0;
    // Held by getChunk for the whole cut; state only tries it.
    std::mutex mutex;

    // Cuts the next chunk into the chunk buffer as the device's parameters ask.
    Cut getChunk(const lattice::ParameterList& parameters, std::uint32_t& length);
};

FirmwareProvider::FwTransferData::Cut FirmwareProvider::FwTransferData::getChunk(
    const lattice::ParameterList& parameters, std::uint32_t& length) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first request settles the chunk size; later ones may leave that parameter out or
    // change it without effect. A refused size leaves the field at 0, so the device can try again
    // with another one.
    if (chunkSize == 0) {
        std::int64_t asked = 0;
        if (!readSigned(parameters, 0, asked) || asked <= 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "FirmwareProvider: no chunk size set");
            return Cut::kFailed;
        }
        // Needed for the log line alone. The test above has ruled out zero, so the division is
        // defined.
        const unsigned long modulo =
            static_cast<unsigned long>(size % static_cast<std::uint64_t>(asked));
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "FirmwareProvider: Got first request. Chunksize=%u, binarysize=%lu, "
                     "chunkmod=%lu",
                     static_cast<unsigned>(std::min<std::int64_t>(asked, UINT32_MAX)),
                     static_cast<unsigned long>(size), modulo);
        // The narrowing below relies on this limit fitting into 16 bits.
        if (asked > kMaxChunkSize) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "FirmwareProvider: invalid chunk size %u",
                         static_cast<unsigned>(std::min<std::int64_t>(asked, UINT32_MAX)));
            return Cut::kFailed;
        }
        chunkSize = static_cast<std::uint16_t>(asked);
    }
    // The position is optional: without it the chunk follows on from the last one. With it a
    // device can fetch a chunk again or resume elsewhere.
    if (parameters.getCount() >= 2 && present(parameters, 1)) {
        std::int64_t requested = 0;
        const bool number = readSigned(parameters, 1, requested);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "FirmwareProvider: request to reset position now:%zu / requested:%u",
                     static_cast<std::size_t>(position),
                     static_cast<unsigned>(std::clamp<std::int64_t>(requested, 0, UINT32_MAX)));
        // A position outside the image is refused and leaves the transfer where it was: taken
        // over, it would make the transfer look finished to the flasher.
        if (!number || requested < 0 || static_cast<std::uint64_t>(requested) >= size) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "FirmwareProvider: position passed filesize pos:%zu / size:%zu",
                         static_cast<std::size_t>(number && requested >= 0 ? requested : -1),
                         static_cast<std::size_t>(size));
            return Cut::kFailed;
        }
        // served is not set back along with it, so repeated bytes count towards the limit below.
        position = static_cast<std::uint64_t>(requested);
    }
    // Both numbers are unsigned, so without this test the subtraction below could wrap to a huge
    // length.
    if (position >= size) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider: position passed filesize pos:%zu / size:%zu",
                     static_cast<std::size_t>(position), static_cast<std::size_t>(size));
        return Cut::kFailed;
    }
    // The last chunk is whatever is left: 10000 bytes in chunks of 4096 go out as 4096, 4096 and
    // 1808.
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, size - position));
    // Going back is allowed, but not without end. Each chunk renews lastChunkTime, so a device
    // that kept asking for the same part would never look frozen, and the transfer would never
    // finish.
    if (served + length > kMaxServedImages * size) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider: image of %zu bytes served %zu bytes already, giving up",
                     static_cast<std::size_t>(size), static_cast<std::size_t>(served));
        return Cut::kFailed;
    }
    served += length;
    // The chunk travels whole in one answer: a prepared chunk is sent as it stands, where a
    // plain stream would be cut to the middleware's smaller part size.
    chunkBuffer.assign(lattice::ByteStream::kHeaderSize + length, 0);
    // The header is laid out in place at the start of the buffer, which has room for it and the
    // bytes behind it.
    lattice::ByteStream* stream = lattice::ByteStream::init(chunkBuffer.data(), length);
    std::memcpy(stream->getData(), image.data() + position, length);
    stream->setPosition(length);
    // The cast loses nothing: length is at most chunkSize, itself a 16-bit number.
    stream->setChunkLength(static_cast<std::uint16_t>(length));
    stream->setFlags(lattice::ByteStream::kFlagChunkPrepared);
    position += length;
    lastChunkTime = std::chrono::steady_clock::now();
    if (progress) progress(length);
    // The position decides, not the bytes served: after a step back more than the image has gone
    // out, yet the end is still to come.
    if (position >= size) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "FirmwareProvider: Transferred binary. 100%% done pos:%zu / fileSize:%zu",
                     static_cast<std::size_t>(position), static_cast<std::size_t>(size));
        return Cut::kLast;
    }
    return Cut::kMore;
}

FirmwareProvider::FirmwareProvider() : FirmwareProvider(Timing{}) {}

FirmwareProvider::FirmwareProvider(Timing timing)
    : lattice::ResourceProvider(kProviderName, kExecutionContext), mTiming(timing) {
    // Registered on the provider's own context, the same one that cuts the chunks and that the
    // destructor uses to unregister.
    auto run = [this] { registerResources(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(getExecutionContextId(), run, false);
}

FirmwareProvider::~FirmwareProvider() {
    // After this no request reaches the provider: the context runs one thing at a time.
    auto run = [this] { unregisterResources(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(getExecutionContextId(), run, false);
    // Declared outside the block, so that the images are freed after the map's mutex is released.
    std::map<std::string, std::shared_ptr<FwTransferData>> transfers;
    {
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        transfers.swap(mTransfers);
    }
    std::lock_guard<std::mutex> lock(mSerialsMutex);
    mSerials.clear();
}

void FirmwareProvider::registerResources() {
    const lattice::Result result = registerProviderResources(1, &kResourceId);
    if (result != lattice::kOk) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider: resource %u could not be registered (%u)",
                     static_cast<unsigned>(kResourceId), static_cast<unsigned>(result));
    }
}

void FirmwareProvider::unregisterResources() { unregisterProviderResources(1, &kResourceId); }

// Returns OK once the device has accepted the transfer, not when it is done; progress from there
// on is read through state. The stream is used only during this call, since the image is copied
// into memory.
int FirmwareProvider::startTransfer(const std::string& serial, const std::string& devicePath,
                                    std::shared_ptr<std::istream> image, std::uint64_t size,
                                    Progress progress) {
    // An empty image cannot be served: no position lies inside it, so every request would be
    // refused.
    if (!image || size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "missing binary stream");
        return BAD_REQUEST;
    }
    auto transfer = std::make_shared<FwTransferData>();
    // Read in steps, so a size larger than the stream costs no more memory than the stream.
    constexpr std::uint64_t kReadStep = 1u << 20;
    try {
        while (transfer->image.size() < size && *image) {
            const std::size_t had = transfer->image.size();
            // An image of 2621440 bytes is read as 1048576, 1048576 and 524288.
            const auto step =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadStep, size - had));
            transfer->image.resize(had + step);
            image->read(reinterpret_cast<char*>(transfer->image.data() + had),
                        static_cast<std::streamsize>(step));
            // Cuts the buffer back to what was really read. A short read also ends the loop, as
            // the stream is then no longer good.
            transfer->image.resize(
                had + static_cast<std::size_t>(std::max<std::streamsize>(image->gcount(), 0)));
        }
    } catch (const std::exception&) {
        // Running out of memory, or a stream set to throw, ends up here. The emptied image fails
        // the size test below, as size is not 0.
        transfer->image.clear();
    }
    // The device is told this size, so a stream that ends early is refused before the device hears
    // of it. Bytes beyond the size are simply not read.
    if (transfer->image.size() != size) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider: Unable to read firmware image");
        return INTERNAL_SERVER_ERROR;
    }
    transfer->size = size;
    transfer->progress = std::move(progress);
    // Set again here, so that the time spent reading the image does not count as silence from the
    // device.
    transfer->lastChunkTime = std::chrono::steady_clock::now();
    {
        // A transfer still held for the serial is replaced: the device gets the image it was
        // told of last.
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        // Must come before the put below: the device may ask for its first chunk before it has
        // answered, and would get NOT_FOUND.
        mTransfers[serial] = transfer;
    }
    SyncClientInternal client(serial, SyncClientInternal::Retry{}, kExecutionContext);
    const std::string contract = "{\"localResourceId\":" + std::to_string(kResourceId) +
                                 ",\"binarySize\":" + std::to_string(size) + "}";
    const Status status =
        client.put("/net/" + serial + devicePath, contract, mTiming.startTimeoutMs).status();
    // Removes only this transfer, because another start for the same serial may have replaced it
    // while the device was being asked.
    if (status != OK) releaseIf(serial, transfer);
    return status;
}

// More than a query: a finished or frozen transfer is dropped as it is reported. After one kFrozen
// the next call says kFinished, because nothing is held any more, so the caller has to act on the
// first kFrozen.
int FirmwareProvider::state(const std::string& serial) {
    std::shared_ptr<FwTransferData> transfer;
    {
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        const auto found = mTransfers.find(serial);
        if (found != mTransfers.end()) transfer = found->second;
    }
    // No transfer counts as finished, since onGetRequest removes it after the last chunk. A serial
    // that was never started gives the same answer.
    int code = kFinished;
    if (transfer) {
        // Only tried, so that polling does not wait behind a chunk and its progress call.
        std::unique_lock<std::mutex> lock(transfer->mutex, std::try_to_lock);
        // A chunk being cut: the transfer runs.
        if (!lock.owns_lock()) return kRunning;
        if (transfer->size == 0 && transfer->position == 0) {
            code = kNotStarted;
        } else if (transfer->position >= transfer->size) {
            code = kFinished;
        } else if (std::chrono::steady_clock::now() - transfer->lastChunkTime >
                   mTiming.frozenAfter) {
            // Measured from the last chunk, or from the start when none was asked for yet. Refused
            // requests do not renew the time.
            code = kFrozen;
        } else {
            code = kRunning;
        }
    }
    if (code == kFrozen) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider::state: Transfer for device %s frozen", serial.c_str());
    }
    if (code == kFinished || code == kFrozen) {
        if (transfer) {
            releaseIf(serial, transfer);
        } else {
            release(serial);
        }
    }
    return code;
}

// Drops whatever transfer the serial has, without a check for which one it is. A request already
// being served keeps its image through its own shared pointer.
void FirmwareProvider::release(const std::string& serial) {
    {
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        mTransfers.erase(serial);
    }
    forgetLatticeIds(serial);
}

void FirmwareProvider::releaseIf(const std::string& serial,
                                 const std::shared_ptr<FwTransferData>& transfer) {
    {
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        const auto found = mTransfers.find(serial);
        // Compares the object and not just the serial, so a late clean-up of an old transfer
        // leaves its replacement and the remembered ids alone.
        if (found == mTransfers.end() || found->second != transfer) return;
        mTransfers.erase(found);
    }
    forgetLatticeIds(serial);
}

void FirmwareProvider::forgetLatticeIds(const std::string& serial) {
    // Every id of the serial goes: a device that came back under another id leaves its old one
    // behind, and that id may name another device later.
    std::lock_guard<std::mutex> lock(mSerialsMutex);
    for (auto entry = mSerials.begin(); entry != mSerials.end();) {
        // erase returns the entry after the removed one; stepping on from the erased iterator
        // would be invalid.
        entry = entry->second == serial ? mSerials.erase(entry) : std::next(entry);
    }
}

void FirmwareProvider::onGetRequest(lattice::Request& request,
                                    const lattice::ParameterList& parameters) {
    // The first request from an id may wait here for a network answer, up to serialTimeoutMs;
    // later ones are answered from mSerials.
    const std::string serial = getSerial(request.getClientId().getLatticeId());
    if (serial.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider::onGetRequest: failed to get serial");
        returnResult(request, INTERNAL_SERVER_ERROR);
        return;
    }
    // A shared pointer of its own keeps the image and the chunk buffer alive even if state or
    // release drops the transfer while the chunk is being sent.
    std::shared_ptr<FwTransferData> transfer;
    {
        std::lock_guard<std::mutex> lock(mTransfersMutex);
        const auto found = mTransfers.find(serial);
        if (found != mTransfers.end()) transfer = found->second;
    }
    if (!transfer) {
        ____debugOut(
            LOG_LEVEL_ERROR, __FILE__, __LINE__,
            "FirmwareProvider::onGetRequest: no firmware set up for the requesting client");
        // Forgotten, so that a lattice id given to another device later is asked afresh.
        forgetLatticeId(request.getClientId().getLatticeId());
        returnResult(request, NOT_FOUND);
        return;
    }
    if (transfer->image.empty() || transfer->size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider::onGetRequest: no firmware image to send");
        returnResult(request, NOT_FOUND);
        return;
    }
    std::uint32_t length = 0;
    // The answer's code follows from the result: kLast is sent with kOk and kMore with kContinue,
    // which tells the device that there is more to fetch.
    const FwTransferData::Cut cut = transfer->getChunk(parameters, length);
    if (cut == FwTransferData::Cut::kFailed) {
        // The transfer stays in the map, so the device may ask again with better parameters; if it
        // does not, state reports it frozen in time.
        returnResult(request, BAD_REQUEST);
        return;
    }
    // Only this context touches the chunk buffer once the chunk is cut, and the answer is
    // written out before returnResultInternal returns.
    const lattice::Result sent = returnResultInternal(
        request, cut == FwTransferData::Cut::kLast ? lattice::kOk : lattice::kContinue,
        lattice::Value(lattice::LIST_OF_BYTES, lattice::Value::kLocalFlags, 0,
                       transfer->chunkBuffer.data()));
    // The position has already moved on, so a device that missed a chunk in mid-transfer must name
    // the position to get it again.
    if (sent != lattice::kOk && sent != lattice::kAccepted) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareProvider::onGetRequest: chunk of %u bytes for %s not sent (%u)",
                     static_cast<unsigned>(length), serial.c_str(), static_cast<unsigned>(sent));
    }
    // Frees the image without waiting for the next poll; state then finds no transfer and reports
    // kFinished.
    if (cut == FwTransferData::Cut::kLast) releaseIf(serial, transfer);
}

void FirmwareProvider::forgetLatticeId(std::uint8_t latticeId) {
    std::lock_guard<std::mutex> lock(mSerialsMutex);
    mSerials.erase(latticeId);
}

// Gives an empty string when the serial cannot be found out. The mutex is not held during the
// network request, so other users of the id map do not wait for it.
std::string FirmwareProvider::getSerial(std::uint8_t latticeId) {
    {
        std::lock_guard<std::mutex> lock(mSerialsMutex);
        const auto found = mSerials.find(latticeId);
        if (found != mSerials.end()) return found->second;
    }
    SyncClient client("SerialRequest");
    // The id is turned into digits, so 5 asks for "/Net/Info/5/SerialNumber".
    const auto answer = client.get("/Net/Info/" + std::to_string(latticeId) + "/SerialNumber", "",
                                   mTiming.serialTimeoutMs);
    if (answer.status() != OK) return {};
    const ltjson::Json& content = answer.mBody["Content"];
    const std::string serial =
        content.type() == ltjson::Json::STRING ? content.string_value() : std::string();
    // A failure is not remembered, so the next request from this id asks again.
    if (serial.empty()) return {};
    std::lock_guard<std::mutex> lock(mSerialsMutex);
    mSerials[latticeId] = serial;
    return serial;
}

}  // namespace LT
}  // namespace KDX
