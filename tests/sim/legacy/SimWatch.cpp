/*
 * Plays the watch at the far end of a simulated NSP link, answering requests from state that tests
 * set up and read back. `attach` registers `handle` with the device; there a packet passes the
 * checks for host replies, silence, scripted refusals and resends before `execute` picks the
 * command by message id and sub-id. Helpers add to `answers` and report a request they do not take
 * by returning false or leaving `answers` empty. All of this runs with `mMutex` held, so code
 * called from there must not use the public methods that lock it again. Two cursors, `mSlice` and
 * `mBlock`, carry the log download from one request to the next.
 */
#include "SimWatch.h"

#include <algorithm>
#include <cstring>

#include "SimBytes.h"
#include "kbem/KflParser.h"
#include "platform/json/JsonText.h"
#include "legacy/logs/PMem.h"
#include "legacy/logs/PMemLogger.h"

namespace legacysim {

namespace {

// Bits of `NspMessage::flags`, tested and set with bit operations because a packet can carry
// several at once.
constexpr std::uint8_t kFlagRequireAck = 0x04;
constexpr std::uint8_t kFlagAck = 0x08;
constexpr std::uint8_t kFlagDataContinue = 0x20;
// Second data byte of a log answer when the slice cursor is past the last slice or the slice has
// no block left.
constexpr std::uint8_t kStatusEnd = 0x01;
// The most block bytes `dataNext` puts in one answer; a longer block is spread over several.
constexpr std::size_t kMaxBlockPacket = 1024;

// Message ids that `execute` switches on. The memory areas 4 to 7 stand there as plain numbers,
// and 11 is also the key of the raw log memory in `mMemory`.
constexpr std::uint8_t kIdSystem = 2;
constexpr std::uint8_t kIdSet = 3;
constexpr std::uint8_t kIdDebug = 10;
constexpr std::uint8_t kIdApp = 11;
constexpr std::uint8_t kIdFirmware = 14;
constexpr std::uint8_t kIdFile = 16;
constexpr std::uint8_t kIdSettings = 17;
constexpr std::uint8_t kIdPath = 18;

// Answers under the request's own sub-id; with no `data` it is a bare acknowledgement.
NspMessage ack(const NspMessage& request, Bytes data = {}) {
    NspMessage answer = SimNspDevice::answerTo(request, request.subId);
    answer.data = std::move(data);
    return answer;
}

// Members of `from` laid over `into`: objects member by member, any other value replaced.
void overlay(sjson::Object& into, const sjson::Object& from) {
    for (const auto& member : from) {
        // {a: {x: 1, y: 2}} overlaid with {a: {y: 3}} gives {a: {x: 1, y: 3}}. The recursion needs
        // objects on both sides, so an array is replaced whole and a member that `into` lacks is
        // added.
        const auto found = into.find(member.first);
        if (found != into.end() && found->second.type() == sjson::Value::Type::Object &&
            member.second.type() == sjson::Value::Type::Object)
            overlay(found->second.getObject(), member.second.getObject());
        else
            into[member.first] = member.second;
    }
}

// The watch changes only the members a settings write carries and keeps the rest.
Bytes mergedSettings(const Bytes& stored, const Bytes& written, const Bytes& descriptors) {
    // With no block to merge into, or no descriptors to decode with, the write itself becomes the
    // block.
    if (stored.empty() || descriptors.empty()) return written;
    try {
        BKFL::KflParser parser;
        parser.decode(descriptors.data(), descriptors.size());
        sjson::Value merged = parser.decodeToJson(stored.data(), stored.size(), true);
        // The same parser decodes both blocks, so both are read with the one set of descriptors
        // loaded above.
        const sjson::Value update = parser.decodeToJson(written.data(), written.size(), true);
        overlay(merged.getObject(), update.getObject());
        const std::size_t size = parser.encodeJson(sjson::write(merged), 0);
        // An encoded size of 0 counts as a failure, and the write is kept as it came rather than
        // an empty block.
        if (size == 0) return written;
        // `size` says how much of the parser's buffer belongs to this encoding, so the copy stops
        // there.
        return Bytes(parser.data().begin(), parser.data().begin() + static_cast<long>(size));
    } catch (const std::exception&) {
        // Data that does not decode, or whose top level is no object, ends up here if the
        // libraries report it with a standard exception; the test then goes on with the unmerged
        // write.
        return written;
    }
}

}  // namespace

void SimWatch::attach(SimNspDevice& device) {
    mDevice = &device;
    // The handler captures `this`, and `mDevice` is a plain pointer, so watch and device must both
    // live as long as requests can arrive.
    device.setHandler([this](const NspMessage& request, std::vector<NspMessage>& answers) {
        return handle(request, answers);
    });
}

// These refusals stand until cleared with flags of 0. `execute` looks them up, after the counted
// refusals and the resend check in `handle`, so a counted refusal for the same key goes first.
void SimWatch::setErrorFlags(std::uint8_t id, std::uint8_t subId, std::uint8_t errorFlags) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (errorFlags)
        mErrorFlags[{id, subId}] = errorFlags;
    else
        mErrorFlags.erase({id, subId});
}

void SimWatch::setErrorFlagsTimes(std::uint8_t id, std::uint8_t subId, std::uint8_t errorFlags,
                                  unsigned times) {
    std::lock_guard<std::mutex> guard(mMutex);
    // A second call replaces the remaining count and does not add to it; zero flags or zero times
    // drop the entry.
    if (errorFlags && times)
        mCountedErrorFlags[{id, subId}] = {errorFlags, times};
    else
        mCountedErrorFlags.erase({id, subId});
}

// The address is matched against the first four data bytes, so a request with less data never
// matches. A request that also has a counted refusal by key alone uses up that one first and
// leaves this count as it is.
void SimWatch::setErrorFlagsAtTimes(std::uint8_t id, std::uint8_t subId, std::uint32_t address,
                                    std::uint8_t errorFlags, unsigned times) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (errorFlags && times)
        mAddressErrorFlags[{{id, subId}, address}] = {errorFlags, times};
    else
        mAddressErrorFlags.erase({{id, subId}, address});
}

// A silenced request is still counted and recorded, and silence wins over all the refusals because
// `handle` checks it before them.
void SimWatch::setSilent(std::uint8_t id, std::uint8_t subId, bool silent) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (silent)
        mSilent.insert({id, subId});
    else
        mSilent.erase({id, subId});
}

void SimWatch::setBattery(std::uint8_t level) {
    std::lock_guard<std::mutex> guard(mMutex);
    mBattery = level;
}

// The clock does not run: it keeps these values until the next call here or a set-time or set-date
// request. Nothing is range-checked.
void SimWatch::setClock(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                        std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
    std::lock_guard<std::mutex> guard(mMutex);
    mYear = year;
    mMonth = month;
    mDay = day;
    mHours = hours;
    mMinutes = minutes;
    mSeconds = seconds;
}

std::vector<int> SimWatch::clock() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return {mYear, mMonth, mDay, mHours, mMinutes, mSeconds};
}

void SimWatch::setMemory(std::uint8_t id, Bytes bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    mMemory[id] = std::move(bytes);
}

Bytes SimWatch::memory(std::uint8_t id) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mMemory.find(id);
    // An area that was never set or touched reads as empty.
    return it == mMemory.end() ? Bytes() : it->second;
}

// Reads of the raw log memory (11/23) are listed under id 11.
std::vector<std::uint32_t> SimWatch::readChunks(std::uint8_t id) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mReadChunks.find(id);
    return it == mReadChunks.end() ? std::vector<std::uint32_t>() : it->second;
}

void SimWatch::setSlices(std::vector<std::vector<Bytes>> slices) {
    std::lock_guard<std::mutex> guard(mMutex);
    mSlices = std::move(slices);
    // Both cursors point into the old slices, so they go back to the first block of the first
    // slice.
    mSlice = 0;
    mBlock = 0;
}

namespace {

// `context` is the `Bytes` that `logSlices` puts in the record. A range that passes the end is
// refused before anything is copied.
int ringRead(const IPMem* pmem, void* destination, uint32_t address, uint32_t length) {
    const Bytes& memory = *static_cast<const Bytes*>(pmem->context);
    // The sum is taken in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with length 0x20
    // gives 0x100000010, where 32 bits would give 0x10 and pass the check.
    if (std::uint64_t{address} + length > memory.size()) return PMEM_ERR_RANGE;
    std::memcpy(destination, memory.data() + address, length);
    return PMEM_OK;
}

// Never grows the memory: the ring has to stay within the size the record announces.
int ringWrite(const IPMem* pmem, uint32_t address, const void* source, uint32_t length) {
    Bytes& memory = *static_cast<Bytes*>(pmem->context);
    if (std::uint64_t{address} + length > memory.size()) return PMEM_ERR_RANGE;
    std::memcpy(memory.data() + address, source, length);
    return PMEM_OK;
}

}  // namespace

// Works on locals without the lock and takes it at the end to install the result. After a refused
// item the read-back loop is skipped, so the watch then serves no slices, while the raw memory
// still becomes what was written up to that point.
bool SimWatch::logSlices(const std::vector<std::vector<Bytes>>& slices, std::uint32_t areaSize) {
    Bytes memory(PMEM_LOGGER_HEADER_SIZE + areaSize, 0);
    IPMem record{&ringRead, &ringWrite, nullptr, static_cast<uint32_t>(memory.size()), &memory};
    // The logger calls below are not handed `record`; it is registered here, so this must come
    // before the first of them.
    PMem_Initialize(&record);
    std::uint8_t header[PMEM_LOGGER_HEADER_SIZE] = {};
    // The header sits at address 0 and the ring follows it directly, the same layout that sizes
    // `memory` above.
    PMemLogger logger{0, PMEM_LOGGER_HEADER_SIZE, areaSize, header, nullptr, 0};
    bool ok = PMemLogger_Reset(&logger) == PMEM_OK;
    for (const auto& slice : slices) {
        // `ok &&` stops at the first failure: no later slice or block reaches the logger.
        ok = ok && PMemLogger_OpenNewSlice(&logger) == PMEM_OK;
        // The length is passed on as 16 bits, so a block must not exceed 65535 bytes.
        for (const Bytes& block : slice)
            ok = ok && PMemLogger_PushFront(&logger, block.data(),
                                            static_cast<std::uint16_t>(block.size())) == PMEM_OK;
        ok = ok && PMemLogger_CloseNewSlice(&logger) == PMEM_OK;
    }
    // What the watch serves is what its logger reads back.
    std::vector<std::vector<Bytes>> logged;
    PMemSliceIterator it{};
    for (int at = PMemLogger_Back(&logger, &it); ok && at == PMEM_OK;
         at = PMemSliceIterator_Next(&it)) {
        logged.emplace_back();
        PMemDataIterator data{};
        // An item of size 0 ends the walk through the slice just as an error code does.
        for (int step = PMemSliceIterator_Begin(&it, &data); step == PMEM_OK && data.size;
             step = PMemDataIterator_Next(&data)) {
            Bytes bytes(data.size);
            if (PMemDataIterator_Read(&data, bytes.data(), data.size, 0) != PMEM_OK) ok = false;
            logged.back().push_back(std::move(bytes));
        }
    }
    // `record` points at the locals `memory` and itself, so the registration is undone before
    // `memory` is moved away and both go out of scope.
    PMem_Initialize(nullptr);
    std::lock_guard<std::mutex> guard(mMutex);
    // Raw reads (11/23) and the block commands thus serve the same log.
    mMemory[11] = std::move(memory);
    mSlices = std::move(logged);
    mSlice = 0;
    mBlock = 0;
    return ok;
}

// Good for one data-next request; the block cursor does not move for it, so the next one continues
// where the log was. The separate flag lets an empty list count as a script: that request then
// gets no answer packet.
void SimWatch::scriptDataNext(std::vector<DataPacket> packets) {
    std::lock_guard<std::mutex> guard(mMutex);
    mScriptedDataNext = std::move(packets);
    mDataNextScripted = true;
}

// Sets the current value without adding to `writtenRunTimeFlags`, which lists just the writes that
// came in as requests.
void SimWatch::setRunTimeFlags(std::uint32_t flags) {
    std::lock_guard<std::mutex> guard(mMutex);
    mRunTimeFlags = flags;
}

std::uint32_t SimWatch::runTimeFlags() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRunTimeFlags;
}

std::vector<std::uint32_t> SimWatch::writtenRunTimeFlags() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mWrittenFlags;
}

void SimWatch::setSettings(Bytes settings) {
    std::lock_guard<std::mutex> guard(mMutex);
    mSettings = std::move(settings);
}

Bytes SimWatch::settings() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSettings;
}

// `execute` looks up the sub-ids 21, 30, 38 and 41 here; data stored for another sub-id has no
// effect.
void SimWatch::setReply(std::uint8_t subId, Bytes data) {
    std::lock_guard<std::mutex> guard(mMutex);
    mReplies[subId] = std::move(data);
}

// Takes no lock itself, because `setReply` does and the mutex is not recursive.
void SimWatch::setRealSerial(const std::string& serial) {
    Bytes data(9, 0);
    data.insert(data.end(), serial.begin(),
                serial.begin() + std::min<std::size_t>(15, serial.size()));
    // Nine bytes and at most 15 of serial never exceed 24, so this only pads: a serial of 5
    // characters ends at byte 13 and 10 zeros follow.
    data.resize(24, 0);
    setReply(30, std::move(data));
}

void SimWatch::setWaypoints(std::vector<Bytes> records) {
    std::lock_guard<std::mutex> guard(mMutex);
    mWaypoints = std::move(records);
}

void SimWatch::setWaypointCount(std::uint32_t count) {
    std::lock_guard<std::mutex> guard(mMutex);
    mWaypointCount = count;
}

// Stored records keep their length; a read cuts or pads them to the new size.
void SimWatch::setWaypointRecordSize(std::size_t size) {
    std::lock_guard<std::mutex> guard(mMutex);
    mWaypointRecord = size;
}

std::vector<Bytes> SimWatch::waypoints() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mWaypoints;
}

void SimWatch::setCustomModes(Bytes image) {
    std::lock_guard<std::mutex> guard(mMutex);
    mCustomModes = std::move(image);
}

Bytes SimWatch::customModes() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCustomModes;
}

Bytes SimWatch::sgee() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSgee;
}

// An empty hook takes the loader's part away again: firmware commands, update mode and start
// application are refused, while reset (2/0) is still acknowledged.
void SimWatch::setRestartHook(RestartHook hook) {
    std::lock_guard<std::mutex> guard(mMutex);
    mRestartHook = std::move(hook);
}

void SimWatch::setFinishSupported(bool supported) {
    std::lock_guard<std::mutex> guard(mMutex);
    mFinishSupported = supported;
}

std::vector<Bytes> SimWatch::firmwareStarts() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mFirmwareStarts;
}

std::vector<Bytes> SimWatch::firmwareChunks() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mFirmwareChunks;
}

// Counts arrivals, not executions: silenced, refused and resent requests are included, as they are
// in `requests`. Replies to the watch's own requests are in neither.
unsigned SimWatch::count(std::uint8_t id, std::uint8_t subId) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mCounts.find({id, subId});
    return it == mCounts.end() ? 0 : it->second;
}

std::vector<NspMessage> SimWatch::requests() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRequests;
}

void SimWatch::setBlob(std::uint8_t id, std::uint8_t subId, Bytes blob) {
    std::lock_guard<std::mutex> guard(mMutex);
    mBlobs[{id, subId}] = std::move(blob);
}

Bytes SimWatch::blob(std::uint8_t id, std::uint8_t subId) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mBlobs.find({id, subId});
    return it == mBlobs.end() ? Bytes() : it->second;
}

void SimWatch::keepWrittenSettings(bool keep) {
    std::lock_guard<std::mutex> guard(mMutex);
    mKeepSettings = keep;
    // Remembers the block as it stands now for `forgetUserData`, so the settings blob has to be
    // set before this call.
    mFirstSettings = mBlobs[{kIdSettings, 0}];
}

void SimWatch::forgetUserData() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Zeroed in place, so the structure keeps the length that a test chose for it.
        std::fill(mSettings.begin(), mSettings.end(), 0);
        mWaypoints.clear();
        mCustomModes.clear();
        if (mKeepSettings) mBlobs[{kIdSettings, 0}] = mFirstSettings;
    }
    if (mPois.active()) mPois.set(Bytes(), 0);
}

void SimWatch::setPortion(std::size_t portion) {
    std::lock_guard<std::mutex> guard(mMutex);
    // At least one byte an answer: with 0, `chainAnswer` would return the same position each time
    // and a chain would never reach its end.
    mPortion = std::max<std::size_t>(1, portion);
}

void SimWatch::sendRequest(NspMessage request) {
    SimNspDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        device = mDevice;
    }
    // Before `attach` there is nowhere to send to, and the request is dropped.
    if (!device) return;
    if (request.connectionId == 0) request.connectionId = device->identity().connectionId;
    // Sent after the lock is released, so that a reply arriving in `handle` meanwhile can take it.
    device->send(request);
}

std::vector<NspMessage> SimWatch::hostReplies() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mHostReplies;
}

void SimWatch::holdAnswerAcks(bool hold) {
    std::vector<NspMessage> release;
    SimNspDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mHoldAcks = hold;
        // The swap empties the held list under the lock; the packets then go out below without it,
        // in the order they were held.
        if (!hold) release.swap(mHeldAcks);
        device = mDevice;
    }
    if (device)
        for (const NspMessage& ack : release) device->send(ack);
}

// Runs under the lock that `handle` took.
void SimWatch::hostReply(const NspMessage& reply, std::vector<NspMessage>& answers) {
    // Recorded before the check below, so refusals and bare acknowledgements, which get nothing
    // back, are listed too.
    mHostReplies.push_back(reply);
    // An answer packet carries at least its 6-byte path header; the watch acknowledges it.
    if (!(reply.flags & kFlagAck) || reply.data.size() < 6) return;
    NspMessage acknowledgement = SimNspDevice::answerTo(reply, reply.subId);
    if (mHoldAcks)
        mHeldAcks.push_back(acknowledgement);
    else
        answers.push_back(acknowledgement);
}

bool SimWatch::handle(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    // The computer's replies to the watch's own requests: acknowledged (with or without an
    // answer) or refused, never asking for an acknowledgement themselves.
    if ((request.flags & kFlagAck) ||
        (request.errorFlags != 0 && !(request.flags & kFlagRequireAck))) {
        // Leaves before the counting below: a reply is not a request, and `execute` must not see
        // it as a command.
        hostReply(request, answers);
        return true;
    }
    const Key key{request.id, request.subId};
    // Done ahead of every check that follows, so a test can count the tries of a request that got
    // no answer or a refusal.
    ++mCounts[key];
    mRequests.push_back(request);
    // True with empty `answers` means taken but unanswered; false would bring the device's own
    // refusal.
    if (mSilent.count(key)) return true;
    // Counted refusals: a resend after one is a new try, so it is not kept as the last answer.
    const auto refuse = [&](auto& flags, const auto& at) {
        const auto counted = flags.find(at);
        if (counted == flags.end()) return false;
        NspMessage refusal = SimNspDevice::answerTo(request, request.subId);
        refusal.flags = 0x02;
        refusal.errorFlags = counted->second.first;
        answers.push_back(refusal);
        // With `times` 2, the first request leaves 1, the second reaches 0 and removes the entry,
        // and the third is handled as usual.
        if (--counted->second.second == 0) flags.erase(counted);
        mHaveLast = false;
        return true;
    };
    // Comes before the resend check, or a resend would get the stored answer and not use up a
    // count.
    if (refuse(mCountedErrorFlags, key)) return true;
    if (request.data.size() >= 4 &&
        refuse(mAddressErrorFlags, std::make_pair(key, get32(request.data, 0))))
        return true;
    // A request sent again with its number was not answered in time: the same answer goes
    // again, without doing the request twice.
    if (mHaveLast && mLast.id == request.id && mLast.subId == request.subId &&
        mLast.packetNumber == request.packetNumber) {
        // Without this, a data-next request repeated because its answer was lost would move
        // `mBlock` on, and the computer would miss a block.
        answers = mLastAnswers;
        return !answers.empty();
    }
    const bool taken = execute(request, answers);
    // A request that was not taken is not remembered, so a resend of it is tried anew.
    mHaveLast = taken;
    mLast = request;
    mLastAnswers = answers;
    return taken;
}

bool SimWatch::execute(const NspMessage& request, std::vector<NspMessage>& answers) {
    const Key key{request.id, request.subId};
    // A standing refusal counts as a taken request, so `handle` repeats it for a resend with the
    // same number even if the flags have been cleared in between.
    const auto flags = mErrorFlags.find(key);
    if (flags != mErrorFlags.end()) {
        NspMessage refusal = SimNspDevice::answerTo(request, request.subId);
        refusal.flags = 0x02;
        refusal.errorFlags = flags->second;
        answers.push_back(refusal);
        return true;
    }
    switch (request.id) {
        case kIdSystem:
            if (mRestartHook && (request.subId == 0 || request.subId == 2 || request.subId == 3)) {
                answers.push_back(ack(request));
                // The acknowledgement is already in `answers`, but the packets leave after this
                // returns, so the hook runs before the computer sees it.
                mRestartHook(request.subId);
                return true;
            }
            // Without a hook, reset is acknowledged and does nothing; the other system commands
            // are refused.
            if (request.subId != 0) return false;
            answers.push_back(ack(request));
            return true;
        case kIdFirmware:
            if (!mRestartHook) return false;
            switch (request.subId) {
                case 0:
                    mFirmwareStarts.push_back(request.data);
                    break;
                case 1:
                    mFirmwareChunks.push_back(request.data);
                    break;
                case 3:
                    if (!mFinishSupported) return false;
                    break;
                default:
                    return false;
            }
            answers.push_back(ack(request));
            return true;
        case kIdSet:
            switch (request.subId) {
                case 0:  // set time
                    // The first four bytes are not used here: a set-time request carries its
                    // values in bytes 4 to 7.
                    if (request.data.size() < 8) return false;
                    mHours = request.data[4];
                    mMinutes = request.data[5];
                    // Bytes 6 and 7 hold milliseconds, low byte first: 30 s is 30000, 0x7530, sent
                    // as 0x30 0x75. The division drops fractions of a second.
                    mSeconds = static_cast<std::uint8_t>(
                        (request.data[6] | (request.data[7] << 8)) / 1000);
                    answers.push_back(ack(request));
                    return true;
                case 1: {  // get time
                    // The answer has the time in its first four bytes, not at 4 to 7 as in the set
                    // request. Seconds go back to milliseconds, and 59 * 1000 = 59000 still fits
                    // 16 bits.
                    Bytes data{mHours, mMinutes};
                    put16(data, static_cast<std::uint16_t>(mSeconds * 1000));
                    data.resize(8, 0);
                    answers.push_back(ack(request, data));
                    return true;
                }
                case 2:  // set date
                    if (request.data.size() < 8) return false;
                    // The year comes low byte first: 2024 is 0x07E8, sent as 0xE8 0x07.
                    mYear = static_cast<std::uint16_t>(request.data[0] | (request.data[1] << 8));
                    mMonth = request.data[2];
                    mDay = request.data[3];
                    answers.push_back(ack(request));
                    return true;
                case 3: {  // get date
                    Bytes data;
                    put16(data, mYear);
                    data.push_back(mMonth);
                    data.push_back(mDay);
                    data.resize(8, 0);
                    answers.push_back(ack(request, data));
                    return true;
                }
                case 6:  // battery
                    answers.push_back(ack(request, Bytes{0, mBattery, 0, 0}));
                    return true;
                default:
                    return false;
            }
        case 4:
        case 5:
        case 6:
        case 7:
            memoryRequest(request, answers);
            // `memoryRequest` adds an answer for the sub-ids it knows, so an empty list means the
            // command was not taken.
            return !answers.empty();
        case kIdDebug:
            if (request.subId > 3) return false;
            answers.push_back(ack(request));
            return true;
        case kIdApp:
            // Leaves the switch for the one on the sub-id below; the other ids have returned by
            // then.
            break;
        case kIdFile:
            return mFiles.fileRequest(request, answers);
        case kIdSettings:
            // With kept settings, the block changes once per complete write, not per packet, so a
            // read between two packets still gets the old values.
            if (request.subId == 1) {
                if (!mFiles.settingsWrite(request, answers)) return false;
                // The last packet of a write carries the final flag.
                if (mKeepSettings && request.data[4] != 0)
                    mBlobs[{kIdSettings, 0}] =
                        mergedSettings(mBlobs[{kIdSettings, 0}], mFiles.writtenSettings().back(),
                                       mBlobs[{kIdPath, 2}]);
                return true;
            }
            return chainAnswer(request, answers);
        case kIdPath:
            // Path requests are offered in turn to the files, the logbook and the KFL values, and
            // the first to take one ends the search. What is left goes to `chainAnswer`, as do
            // sub-ids above 1 such as the descriptors (18/2).
            if (request.subId == 0 && mFiles.entryQuery(request, mPortion, answers)) return true;
            if (request.subId <= 1 && mLogbook.active()) {
                const Bytes& descriptors = mBlobs[{kIdPath, 2}];
                if (request.subId == 0 ? mLogbook.pathGet(request, descriptors, mPortion, answers)
                                       : mLogbook.pathSet(request, descriptors, answers))
                    return true;
            }
            if (request.subId <= 1 && mKflPaths.active()) {
                const Bytes& descriptors = mBlobs[{kIdPath, 2}];
                if (request.subId == 0 ? mKflPaths.pathGet(request, descriptors, mPortion, answers)
                                       : mKflPaths.pathSet(request, descriptors, answers))
                    return true;
            }
            return chainAnswer(request, answers);
        default:
            return false;
    }
    // Message 11: the watch data.
    if (mPois.request(request, mPortion, answers)) return true;
    // The POIs were asked first because they share 11/2 and 11/4 with the waypoint list; what they
    // leave is handled here.
    switch (request.subId) {
        case 6:
        case 9: {
            // 11/6 counts the slices, 11/9 the blocks of the current slice, which is 0 once the
            // cursor is past the last one.
            const std::size_t count = request.subId == 6
                                          ? mSlices.size()
                                          : (mSlice < mSlices.size() ? mSlices[mSlice].size() : 0);
            Bytes data{0, 0};
            put16(data, static_cast<std::uint16_t>(count));
            answers.push_back(ack(request, data));
            return true;
        }
        case 7:
        case 8:
        case 10: {
            // 7 goes to the first slice, 8 to the next, and 10 stays and rewinds to the first
            // block. With two slices, 7 then 8 answer status 0 each, and another 8 puts `mSlice`
            // at 2 and answers `kStatusEnd`.
            if (request.subId == 7) mSlice = 0;
            if (request.subId == 8) ++mSlice;
            mBlock = 0;
            const std::uint8_t status = mSlice < mSlices.size() ? 0 : kStatusEnd;
            answers.push_back(ack(request, Bytes{0, status}));
            return true;
        }
        case 11:
            dataNext(request, answers);
            return true;
        case 22:
        case 23: {
            // Under id 11, `memoryRequest` takes 22 as write and 23 as read, on area 11.
            NspMessage asMemory = request;
            asMemory.id = kIdApp;
            memoryRequest(asMemory, answers);
            return !answers.empty();
        }
        case 25: {
            Bytes data;
            put32(data, mRunTimeFlags);
            answers.push_back(ack(request, data));
            return true;
        }
        case 26:
            mRunTimeFlags = get32(request.data, 0);
            mWrittenFlags.push_back(mRunTimeFlags);
            answers.push_back(ack(request));
            return true;
        case 0:
            answers.push_back(ack(request, mSettings));
            return true;
        case 1:
            mSettings = request.data;
            answers.push_back(ack(request));
            return true;
        case 2:
        case 3:
        case 4:
        case 5:
            return waypointRequest(request, answers);
        case 14:
        case 16:
            storeRequest(mCustomModes, request.subId == 14, request, answers);
            // Empty when the request was too short for an address and a length; it is then
            // refused.
            return !answers.empty();
        case 15:
            mCustomModes.clear();
            answers.push_back(ack(request));
            return true;
        case 18:
            storeRequest(mSgee, false, request, answers);
            return !answers.empty();
        case 17:
        case 20:
            answers.push_back(ack(request));
            return true;
        case 24:  // finalize a raw write
            return mBinaryAreas.finalize(request, answers);
        case 27:
            answers.push_back(ack(request));
            return true;
        case 33:
            return mBinaryAreas.tableRequest(request, answers);
        case 39:
            return mBinaryAreas.finalizeArray(request, answers);
        case 21:
        case 30:
        case 38:
        case 41: {
            // A sub-id with no reply set gets a bare acknowledgement rather than a refusal.
            const auto it = mReplies.find(request.subId);
            answers.push_back(ack(request, it == mReplies.end() ? Bytes() : it->second));
            return true;
        }
        default:
            return false;
    }
}

// Data starts with a 4-byte address and a 4-byte length, and written bytes follow from byte 8. Raw
// log memory has its own sub-ids and no erase; a sub-id that matches nothing adds no answer.
void SimWatch::memoryRequest(const NspMessage& request, std::vector<NspMessage>& answers) {
    const bool raw = request.id == kIdApp;
    const std::uint8_t readSub = raw ? 23 : 0;
    const std::uint8_t writeSub = raw ? 22 : 1;
    const std::uint32_t address = get32(request.data, 0);
    const std::uint32_t length = get32(request.data, 4);
    // Creates the area empty on first use, so a test need not set it up.
    Bytes& area = mMemory[request.id];
    if (request.subId == readSub) {
        mReadChunks[request.id].push_back(length);
        Bytes data;
        put32(data, address);
        put32(data, length);
        // The answer always carries `length` bytes, with zeros past the end: reading 4 bytes at 8
        // from a 10-byte area gives two stored bytes and two zeros.
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::uint64_t at = std::uint64_t{address} + i;
            data.push_back(at < area.size() ? area[static_cast<std::size_t>(at)] : 0);
        }
        answers.push_back(ack(request, data));
    } else if (request.subId == writeSub) {
        // The smaller of the announced length and the bytes carried: a length of 100 with 40 bytes
        // of data writes 40.
        const std::size_t n = std::min<std::size_t>(
            length, request.data.size() - std::min<std::size_t>(8, request.data.size()));
        if (area.size() < address + n) area.resize(address + n, 0);
        std::copy(request.data.begin() + 8, request.data.begin() + 8 + n, area.begin() + address);
        answers.push_back(ack(request));
    } else if (!raw && request.subId == 2) {
        if (area.size() < std::uint64_t{address} + length) area.resize(address + length, 0);
        // Erased memory reads as 0xFF, as flash does, unlike the zeros that fill an area when it
        // grows.
        std::fill(area.begin() + address, area.begin() + address + length, 0xFF);
        answers.push_back(ack(request));
    }
}

// Same request layout as `memoryRequest`, but the caller picks the store and the direction, since
// each store has its own sub-ids.
void SimWatch::storeRequest(Bytes& store, bool read, const NspMessage& request,
                            std::vector<NspMessage>& answers) {
    // Also keeps the subtraction of 8 further down from wrapping.
    if (request.data.size() < 8) return;
    const std::uint32_t address = get32(request.data, 0);
    const std::uint32_t length = get32(request.data, 4);
    if (read) {
        Bytes data;
        put32(data, address);
        put32(data, length);
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::uint64_t at = std::uint64_t{address} + i;
            data.push_back(at < store.size() ? store[static_cast<std::size_t>(at)] : 0);
        }
        answers.push_back(ack(request, data));
        return;
    }
    const std::size_t n = std::min<std::size_t>(length, request.data.size() - 8);
    // Writes may come in any order, and a gap is filled with zeros: 4 bytes at address 16 in an
    // empty store make it 20 bytes long. A write never shortens the store, so old bytes beyond it
    // stay until an erase.
    if (store.size() < std::uint64_t{address} + n) store.resize(address + n, 0);
    std::copy(request.data.begin() + 8, request.data.begin() + 8 + n, store.begin() + address);
    answers.push_back(ack(request));
}

bool SimWatch::waypointRequest(const NspMessage& request, std::vector<NspMessage>& answers) {
    const std::size_t kRecord = mWaypointRecord;
    switch (request.subId) {
        case 2: {
            Bytes data;
            // A claimed count changes this answer alone; reads still go by the real list.
            put32(data, mWaypointCount != 0 ? mWaypointCount
                                            : static_cast<std::uint32_t>(mWaypoints.size()));
            answers.push_back(ack(request, data));
            return true;
        }
        case 3: {
            if (request.data.size() < 4) return false;
            const std::uint32_t index = get32(request.data, 0);
            if (index >= mWaypoints.size()) return false;
            Bytes data;
            put32(data, index);
            data.insert(data.end(), mWaypoints[index].begin(), mWaypoints[index].end());
            // The answer is always the index and one record, 55 bytes at the default size of 51.
            data.resize(4 + kRecord, 0);
            answers.push_back(ack(request, data));
            return true;
        }
        case 4:
            mWaypoints.clear();
            answers.push_back(ack(request));
            return true;
        default:
            // This is 11/5, as `execute` passes 2 to 5. The leading index is skipped, so the
            // record goes to the end of the list whatever index it names, and bytes beyond one
            // record are ignored.
            if (request.data.size() < 4 + kRecord) return false;
            mWaypoints.emplace_back(request.data.begin() + 4, request.data.begin() + 4 + kRecord);
            answers.push_back(ack(request));
            return true;
    }
}

// Serves a blob in pieces without keeping a position: the computer sends back the offset it was
// given. With 450 bytes and a portion of 200, offset 0 answers 200 bytes and offset 200, then 400
// follows, and the last answer has 50 bytes, offset 450 and the final mark.
bool SimWatch::chainAnswer(const NspMessage& request, std::vector<NspMessage>& answers) {
    if (request.id == kIdPath && request.subId == 1) {
        // Path values: each packet is taken as it comes.
        answers.push_back(ack(request));
        return true;
    }
    const auto blob = mBlobs.find({request.id, request.subId});
    if (blob == mBlobs.end()) return false;
    // The request's continuation word is where the answer goes on.
    const std::size_t at = std::min<std::size_t>(get32(request.data, 0), blob->second.size());
    // An offset beyond the blob was cut to its size above, so `n` is 0 and the answer is an empty
    // final one.
    const std::size_t n = std::min(mPortion, blob->second.size() - at);
    const bool final = at + n == blob->second.size();
    Bytes data;
    put32(data, static_cast<std::uint32_t>(at + n));
    put16(data, final ? 1 : 0);
    data.insert(data.end(), blob->second.begin() + at, blob->second.begin() + at + n);
    answers.push_back(ack(request, data));
    return true;
}

void SimWatch::dataNext(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::vector<DataPacket> packets;
    if (mDataNextScripted) {
        packets = std::move(mScriptedDataNext);
        mDataNextScripted = false;
    } else if (mSlice < mSlices.size() && mBlock < mSlices[mSlice].size()) {
        // The cursor moves on as the block is taken, so the next request gets the next block.
        const Bytes& block = mSlices[mSlice][mBlock++];
        // 2500 bytes become packets of 1024, 1024 and 452. The `at == 0` part lets an empty block
        // in once, so that it is sent as one packet of length 0 and not skipped.
        for (std::size_t at = 0; at < block.size() || at == 0; at += kMaxBlockPacket) {
            const std::size_t n = std::min(kMaxBlockPacket, block.size() - at);
            packets.push_back(
                {static_cast<std::uint32_t>(n), Bytes(block.begin() + at, block.begin() + at + n)});
            if (block.empty()) break;
        }
    } else {
        // The slice has no block left; the cursor stays until 11/7, 11/8 or 11/10 moves it.
        answers.push_back(ack(request, Bytes{0, kStatusEnd}));
        return;
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Bytes data{0, 0, 0, 0};
        // The announced length is sent as given and not checked against the bytes, so a script can
        // make the two differ.
        put32(data, packets[i].announced);
        data.insert(data.end(), packets[i].bytes.begin(), packets[i].bytes.end());
        NspMessage answer = ack(request, data);
        // Set on all packets but the last, which tells the computer that more of this answer
        // follows.
        if (i + 1 < packets.size()) answer.flags |= kFlagDataContinue;
        answers.push_back(answer);
    }
}

}  // namespace legacysim
