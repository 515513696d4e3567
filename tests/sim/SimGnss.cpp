/*
 * Answers the ephemeris resources from control files, logs what arrives and writes finished
 * uploads as slot files. An upload in parts starts in onPutRequest, which notes the slot and
 * empties the buffer; onPutStream then collects the parts until appendStreamPart returns kOk. An
 * upload in one piece gets its slot in onPutStream itself. Both ways share mSlot and mData, so
 * there is room for one upload at a time.
 */
#include "SimGnss.h"

#include <fstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "SimStreamParts.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// In the order of the Resource enumerators, with which the result of which() is compared.
constexpr const char* kPaths[] = {
    "/Device/GNSS/ExtendedEphemerisData/Upload/0",
    "/Device/GNSS/ExtendedEphemerisData/Format",
    "/Device/GNSS/ExtendedEphemerisData/Load",
};
constexpr std::int32_t kDefaultFormat = 2;

}  // namespace

SimGnss::SimGnss(fs::path folder)
    : SimPathProvider("simgnss", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

void SimGnss::onGetRequest(Request& request, const ParameterList&) {
    if (which(request) != FORMAT) {
        returnResult(request, kNotImplemented);
        return;
    }
    mFolder.log("GET .../Format");
    std::string text;
    // The answer is kept in a member because Value is given its address. The file has to start
    // with a decimal number, as stoi throws on other text.
    mAnswer32 = mFolder.read("format", text) ? std::stoi(text) : kDefaultFormat;
    returnResultInternal(request, kOk, Value(INT32, Value::kLocalFlags, 0, &mAnswer32));
}

void SimGnss::onPutRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case UPLOAD: {
            // A stream in parts: its slot comes first, its parts follow, each asked for with 100.
            const Value* slot = givenParameter(parameters, 0);
            if (slot == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            mSlot = slot->castTo<std::uint32_t>();
            // Bytes of an upload that was never finished must not end up in front of the new one.
            mData.clear();
            returnResult(request, kContinue);
            return;
        }
        case LOAD: {
            mFolder.log("PUT .../Load");
            const Result forced = mFolder.scripted("load.status");
            returnResult(request, forced != 0 ? forced : kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimGnss::onPutStream(Request& request, const Value& stream) {
    const auto* part = static_cast<const ByteStream*>(stream.getData());
    if (which(request) != UPLOAD || part == nullptr) {
        returnResult(request, kNotImplemented);
        return;
    }
    // A stream in one piece carries its slot with it.
    const ParameterList* parameters = getStreamPutParameters();
    // Without a slot among the stream's parameters, the one noted by onPutRequest stays in force.
    if (parameters != nullptr && parameters->getCount() > 1) {
        const Value* slot = givenParameter(*parameters, 0);
        if (slot != nullptr) mSlot = slot->castTo<std::uint32_t>();
    }
    const Result appended = appendStreamPart(*part, mData);
    // Any other result is passed on as the answer and mData is kept, so that the next part is
    // added to it.
    if (appended != kOk) {
        returnResult(request, appended);
        return;
    }
    mFolder.log("PUT .../Upload/" + std::to_string(mSlot) +
                " bytes=" + std::to_string(mData.size()));
    const Result forced = mFolder.scripted("upload.status");
    // A forced status leaves the slot file as it was, though the upload has been logged and its
    // buffer is emptied below.
    if (forced == 0) {
        std::ofstream out(mFolder.path() / ("slot-" + std::to_string(mSlot)),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mData.data()),
                  static_cast<std::streamsize>(mData.size()));
    }
    mData.clear();
    returnResult(request, forced != 0 ? forced : kOk);
}

}  // namespace lattice::peer
