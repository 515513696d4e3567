/*
 * Builds descriptor sets as KBEM messages and hands them to a peer piece by piece. descriptorSet
 * picks a set by its id, building the move, header and sport mode sets through message and taking
 * the route and sleep ones from their own classes; readPart then cuts the requested piece into
 * mPart. No transfer state is kept: the client moves the offset on until the status turns from
 * kContinue to kOk. A PUT sets mBroken, which swaps in a set without line ends, and mReads counts
 * the transfers begun.
 */
#include "SimDescriptors.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "SimMetadata.h"
#include "SimResources.h"
#include "SimRoutes.h"
#include "SimSleep.h"
#include "kbem/BKflBuilder.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

namespace {

// The order has to match the Resource enum, since the result of which() is compared with its
// enumerators. A path added here needs its enumerator at the same place.
constexpr const char* kPaths[] = {
    "/DataFormat/Descriptors",
    "/SimDescriptors/Reads",
    "/SimDescriptors/Broken",
};

using Descriptor = SimDescriptors::Descriptor;

// Packs four characters with the first in the lowest byte: the loop starts at the last one and
// shifts it up as the earlier ones come in below. "0102" gives 0x32303130. The text must hold at
// least four characters.
std::uint32_t fourLetters(const char* text) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(text[i]);
    return value;
}

}  // namespace

std::vector<std::uint8_t> SimDescriptors::message(const std::vector<Descriptor>& descriptors,
                                                  const char* version, bool endLines) {
    BKFL::BKflBuilder builder{std::weak_ptr<BKFL::EncoderState>()};
    builder.addMsgHeader(fourLetters("KBEM"), fourLetters(version));
    for (const Descriptor& descriptor : descriptors) {
        // The id goes low byte first, so 10 becomes the bytes 0A 00. The payload is gathered in
        // full before the builder sees it, because the chunk header needs its size.
        std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(descriptor.id & 0xFF),
                                             static_cast<std::uint8_t>(descriptor.id >> 8)};
        for (const std::string& line : descriptor.lines) {
            payload.insert(payload.end(), line.begin(), line.end());
            // Two lines of 10 characters make a payload of 2 + 2 * 11 = 24 bytes, or 22 with
            // endLines false.
            if (endLines) payload.push_back('\n');
        }
        builder.addChunkHeader(0, payload.size());
        builder.addData(payload);
    }
    return builder.data();
}

namespace {

// The samples of a move: time, position, altitude, pressure, heart rate, speed and a few
// sensor values, each sample one group; long enough to take several answer parts.
std::vector<Descriptor> moveSet() {
    // Where a nill is given, it is the lowest value of a signed format or the highest of an
    // unsigned one, which leaves 0 free as a real reading.
    std::vector<Descriptor> set = {
        {1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utf8"}},
        {2, {"<PTH>Samples.Sample.Latitude", "<FRM>int32,nill=-2147483648"}},
        {3, {"<PTH>Samples.Sample.Longitude", "<FRM>int32,nill=-2147483648"}},
        {4, {"<PTH>Samples.Sample.Altitude", "<FRM>int16,nill=-32768"}},
        {5, {"<PTH>Samples.Sample.SeaLevelPressure", "<FRM>uint16,nill=65535"}},
        {6, {"<PTH>Samples.Sample.HR", "<FRM>uint8,nill=255"}},
        {7, {"<PTH>Samples.Sample.Speed", "<FRM>uint16,nill=65535"}},
        {8, {"<PTH>Samples.Sample.Cadence", "<FRM>uint8,nill=255"}},
        {9, {"<PTH>Samples.Sample.Temperature", "<FRM>int16,nill=-32768"}},
        {10, {"<PTH>Samples.Sample.Distance", "<FRM>uint32,nill=4294967295"}},
        {11, {"<PTH>Samples.Sample.VerticalSpeed", "<FRM>int16,nill=-32768"}},
        {12, {"<PTH>Samples.Sample.Power", "<FRM>uint16,nill=65535"}},
        {13, {"<PTH>Samples.Sample.Events.Altitude.AltitudeOffset", "<FRM>int32"}},
        {14, {"<PTH>Samples.Sample.Events.Altitude.PressureOffset", "<FRM>int32"}},
        {15, {"<PTH>Samples.Source", "<FRM>utf8"}},
    };
    return set;
}

// The headers of the logbook's entries.
std::vector<Descriptor> moveHeadersSet() {
    return {
        {1, {"<PTH>Headers+Header.Id", "<FRM>uint32"}},
        {2, {"<PTH>Headers.Header.TimeISO8601", "<FRM>utf8"}},
        {3, {"<PTH>Headers.Header.Duration", "<FRM>uint32"}},
        {4, {"<PTH>Headers.Header.Distance", "<FRM>uint32"}},
        {5, {"<PTH>Headers.Header.ActivityType", "<FRM>uint8"}},
        {6, {"<PTH>Headers.Header.Synced", "<FRM>uint16"}},
    };
}

// The sport modes: group data (the groups' names and activities) and a mode's settings and
// displays.
std::vector<Descriptor> userDeviceSet() {
    return {
        {1, {"<PTH>Settings.CustomModeGroups+CustomModeGroup.Name", "<FRM>utf8"}},
        {2, {"<PTH>Settings.CustomModeGroups.CustomModeGroup.ActivityId", "<FRM>uint16"}},
        {3, {"<PTH>Settings.Base.AutoLap", "<FRM>uint32"}},
        {4, {"<PTH>Settings.Base.Name", "<FRM>utf8"}},
        {5, {"<PTH>Settings.Displays+Display.Type", "<FRM>uint8"}},
    };
}

}  // namespace

// Ids are compared exactly, case included. The empty vector is the sign of an unknown id, which
// readPart answers with kNotFound.
std::vector<std::uint8_t> SimDescriptors::descriptorSet(const std::string& id) {
    if (id == "MOVE") return message(moveSet());
    if (id == "MOVE_HEADERS") return message(moveHeadersSet());
    if (id == "USERDEVICE") return message(userDeviceSet());
    if (id == "ROUTE_POINTS") return SimRoutes::descriptorSet();
    if (id == "SLEEP247" || id == "SYSEVENTS") return SimSleep::descriptorSet(id);
    return {};
}

std::vector<std::uint8_t> SimDescriptors::brokenSet() {
    // Lines without their line feeds: the codec stops at a description with no end.
    return message(moveSet(), "0102", false);
}

SimDescriptors::SimDescriptors()
    : SimPathProvider("simdescriptors", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT) {}

void SimDescriptors::onGetRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case DESCRIPTORS:
            readPart(request, parameters);
            return;
        case READS:
            mAnswer32 = mReads;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimDescriptors::onPutRequest(Request& request, const ParameterList& parameters) {
    if (which(request) != BROKEN) {
        returnResult(request, kNotImplemented);
        return;
    }
    const Value* broken = givenParameter(parameters, 0);
    if (broken == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    mBroken = broken->castTo<std::uint32_t>() != 0;
    returnResult(request, kOk);
}

void SimDescriptors::readPart(Request& request, const ParameterList& parameters) {
    const char* id = textParameter(parameters, 0);
    const Value* offsetValue = givenParameter(parameters, 1);
    const std::uint64_t offset = offsetValue != nullptr ? offsetValue->castTo<std::uint32_t>() : 0;
    if (id == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    std::vector<std::uint8_t> set = descriptorSet(id);
    if (set.empty()) {
        returnResult(request, kNotFound);
        return;
    }
    // The id was looked up first, so an unknown one gets kNotFound even while mBroken is set.
    // Known ids then share one broken set, made from the move samples.
    if (mBroken) set = brokenSet();
    // An offset equal to the size passes and gives an empty last part. A greater one has to stop
    // here, as the unsigned subtraction below would wrap round.
    if (offset > set.size()) {
        returnResult(request, kNotSatisfiable);
        return;
    }
    // Later parts have a non-zero offset, so a transfer counts once however many parts it takes.
    if (offset == 0) ++mReads;
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPartSize, set.size() - offset));
    // A member buffer, because the answer's Value is built from its address. The header's room
    // comes first and the set's bytes follow it; init gets the count without the header.
    mPart.assign(ByteStream::kHeaderSize + count, 0);
    std::memcpy(mPart.data() + ByteStream::kHeaderSize, set.data() + offset, count);
    ByteStream::init(mPart.data(), count);
    // A set of 1000 bytes goes out as 448 and 448 bytes with kContinue, then 104 at offset 896
    // with kOk.
    returnResultInternal(request, offset + count < set.size() ? kContinue : kOk,
                         Value(LIST_OF_BYTES, Value::kLocalFlags, 0, mPart.data()));
}

}  // namespace lattice::peer
