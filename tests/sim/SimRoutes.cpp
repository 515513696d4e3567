/*
 * Plays the route side of the watch for tests, with answers taken from files in mFolder and
 * requests noted in its requests file. A GET reads a route's file name, and a header PUT only
 * answers a status. A data PUT runs over several calls: onPutRequest empties mData and asks for
 * parts, onPutStream gathers them there, and after the last one the bytes are logged, held back if
 * a delay is set, written and answered. As mData is shared by these calls, one upload can be
 * gathered at a time.
 */
#include "SimRoutes.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "SimDescriptors.h"
#include "SimMetadata.h"
#include "SimResources.h"
#include "SimStreamParts.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// Same order as Resource: which() gives a position in this table, which the handlers compare with
// HEADER, DATA and FILENAME.
constexpr const char* kPaths[] = {
    "/Settings/Navigation/Route",
    "/Settings/Navigation/Route/Data",
    "/Settings/Navigation/Route/0/Filename",
};

// An empty file counts as found and gives an empty text. Only a file that cannot be opened gives
// false, and text then keeps its old value.
bool readText(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

}  // namespace

std::vector<std::uint8_t> SimRoutes::descriptorSet() {
    return SimDescriptors::message({
        {1, {"<PTH>RoutePoints+RoutePoint.Latitude", "<FRM>int32,nill=-2147483648"}},
        {2, {"<PTH>RoutePoints.RoutePoint.Longitude", "<FRM>int32,nill=-2147483648"}},
        {3, {"<PTH>RoutePoints.RoutePoint.RelativeDistance", "<FRM>uint32,nill=4294967295"}},
        {4, {"<PTH>RoutePoints.RoutePoint.Altitude", "<FRM>int16,nill=-32768"}},
        {5, {"<PTH>RoutePoints.RoutePoint.Type", "<FRM>uint8,nill=255"}},
    });
}

SimRoutes::SimRoutes(fs::path folder)
    : SimPathProvider("simroutes", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

void SimRoutes::log(const std::string& line) const {
    std::ofstream(mFolder / "requests", std::ios::app) << line << "\n";
}

Result SimRoutes::scripted(const char* name) const {
    std::string text;
    if (!readText(mFolder / name, text)) return kOk;
    // "404" followed by a line end gives 404; an empty file, or one that starts with no number,
    // reads as 0 and so counts as kOk.
    const long status = std::strtol(text.c_str(), nullptr, 10);
    return status > 0 ? static_cast<Result>(status) : kOk;
}

void SimRoutes::onGetRequest(Request& request, const ParameterList& parameters) {
    if (which(request) != FILENAME) {
        returnResult(request, kNotImplemented);
        return;
    }
    const Value* index = givenParameter(parameters, 0);
    const std::string route = index != nullptr ? std::to_string(index->castTo<std::int32_t>()) : "";
    log("GET /Settings/Navigation/Route/" + route + "/Filename");
    if (index == nullptr || !readText(mFolder / route / "Filename", mText)) {
        returnResult(request, kNotFound);
        return;
    }
    // The Value is built on the address of the text, so the text sits in a member and not in a
    // local that ends with this call.
    returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

void SimRoutes::onPutRequest(Request& request, const ParameterList& parameters) {
    (void)parameters;
    switch (which(request)) {
        case DATA:
            // A stream in parts: its parts follow, each asked for with 100.
            mData.clear();
            returnResult(request, kContinue);
            return;
        case HEADER:
            log("PUT /Settings/Navigation/Route");
            returnResult(request, scripted("header.status"));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimRoutes::onPutStream(Request& request, const Value& stream) {
    const auto* part = static_cast<const ByteStream*>(stream.getData());
    if (which(request) != DATA || part == nullptr) {
        returnResult(request, kNotImplemented);
        return;
    }
    // Only kOk goes on to the log and the file; any other result is answered as it stands, so an
    // incomplete upload leaves Data untouched.
    const Result appended = appendStreamPart(*part, mData);
    if (appended != kOk) {
        returnResult(request, appended);
        return;
    }
    // Logged before the pause, so that a test can read that the bytes have arrived while the
    // answer is still held back.
    log("PUT /Settings/Navigation/Route/Data bytes=" + std::to_string(mData.size()));
    std::string delay;
    if (readText(mFolder / "data.delayMs", delay)) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::strtol(delay.c_str(), nullptr, 10)));
    }
    std::ofstream out(mFolder / "Data", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mData.data()),
              static_cast<std::streamsize>(mData.size()));
    mData.clear();
    returnResult(request, out.flush() ? scripted("data.status") : kInternalError);
}

}  // namespace lattice::peer
