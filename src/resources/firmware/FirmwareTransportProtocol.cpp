// The device side of an image transfer as the engine speaks it: the requests on
// /net/<serial>/Update/Transfer/, what their answers hold and the texts of their codes.
#include "core/common/AssertException.h"
#include "core/common/DebugLog.h"
#include "lattice/glue/Sync.h"
#include "resources/firmware/FirmwareTransporter.h"

#include <array>

namespace KDX {
namespace {

// The default status is an error, so an answer that no request has filled can't pass for success.
// Callers test status before they read json.
struct LtAnswer {
    Status status = INTERNAL_SERVER_ERROR;
    ltjson::Json json;
};

// Counts all calls of op, not extra ones: after the third status other than 200 the last answer
// goes back as it is.
constexpr int kLtReqCalls = 3;

// One device request, asked again at once while it does not answer 200.
LtAnswer doLtReq(const std::weak_ptr<LT::Lattice>& lattice, ltclient::Operation operation,
                 const std::string& uri, const ltjson::Json& body, bool logContract,
                 unsigned long timeoutMs) {
    // An operation outside these four is a programming error: it throws before a request goes out.
    // The callers below pass GET and PUT.
    if (operation != ltclient::Operation::GET && operation != ltclient::Operation::PUT &&
        operation != ltclient::Operation::POST && operation != ltclient::Operation::DELETE) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unexpected LT operation: %d",
                     static_cast<int>(operation));
        throw AssertException("KDXResources/KDX/Resources/FirmwareTransporter", 42, "false");
    }
    LT::Sync<JsonBody> sync(lattice, {}, 3, 0);
    sync.setLogContract(logContract);
    // A null Json means a request without a body: the GETs of Info pass one, and it goes out as
    // empty text.
    const std::string text = body.type() == ltjson::Json::NUL ? std::string() : body.dump();
    LtAnswer answer;
    // Each round overwrites both status and json, so the caller sees the last answer only. With
    // 503, 503, 200 it gets 200 and the third body; with three times 503 it gets 503. A PUT is
    // repeated in the same way, so one command may be issued more than once.
    for (int call = 0; call < kLtReqCalls; ++call) {
        const auto result = sync.op(operation, uri, text, timeoutMs);
        answer.status = result.status();
        answer.json = result.mBody;
        if (answer.status == OK) break;
    }
    return answer;
}

// Serves getInfo(), which belongs to no phase. The phases build the same path as basePath() +
// "Info", so the two must change together.
std::string infoPath(const std::string& serial) {
    return "/net/" + serial + "/Update/Transfer/Info";
}

// Folds whatever status the request ended with into 503; the original one survives only as text in
// the message.
Response failedInfo(Status status) {
    return Response::makeError(SERVICE_UNAVAILABLE, "Failed to get info: " + getStatus(status));
}

// The position in the array is the reason number, in step with BlockedReason in the transporter: 4
// gives "Device is busy", 5 the unknown text. The parameter is unsigned, so the upper bound is the
// only check needed.
const char* blockedReasonText(std::uint16_t reason) {
    static const std::array<const char*, 5> texts = {
        "Undefined blocked reason code", "Blocked in starting state",
        "Blocked in canceling state", "Blocked in finalizing state", "Device is busy"};
    return reason < texts.size() ? texts[reason] : "Unknown blocked reason code";
}

// The position is the code, so a text put in the middle would shift the later ones: 11 must stay
// "Invalid sub block size". Slot 0 is a null filler that the test code > 0 keeps from being
// returned; asError() sends code 0 to blockedReasonText() instead.
const char* resultCodeText(int code) {
    static const std::array<const char*, 14> texts = {
        nullptr,
        "In starting state",
        "In canceling state",
        "In finalizing state",
        "Block continues",
        "Block complete",
        "All blocks transferred",
        "Invalid transfer state",
        "Invalid metadata",
        "Invalid block number",
        "Invalid package id",
        "Invalid sub block size",
        "Not enough storage space in the device",
        "Block verification failed"};
    return code > 0 && code < static_cast<int>(texts.size()) ? texts[static_cast<std::size_t>(code)]
                                                             : "Unsupported result code";
}

}  // namespace

std::string FirmwareTransporter::InfoResponse::getDescriptor() const {
    return mContent["metadata"]["descriptor"].string_value();
}

// Both factors are cut to 16 bits and one is widened before the product: 65535 x 65535 =
// 4294836225 still fits 32 unsigned bits but would overflow an int. Whole blocks are counted, so
// with a short last block the result can exceed getSize().
std::uint32_t FirmwareTransporter::InfoResponse::getTransferred() const {
    const auto blocks = static_cast<std::uint16_t>(mContent["blocksTransferred"].uint_value());
    const auto blockSize = static_cast<std::uint16_t>(mContent["blockSize"].uint_value());
    return static_cast<std::uint32_t>(blocks) * blockSize;
}

std::uint32_t FirmwareTransporter::InfoResponse::getSize() const {
    return static_cast<std::uint32_t>(mContent["metadata"]["size"].uint_value());
}

std::string FirmwareTransporter::StateResponse::toString() const {
    if (status() != OK) return getStatus(status());
    return "{ descriptor: " + descriptor + ", state: " + std::to_string(state) +
           ", reason: " + std::to_string(reason) + " }";
}

// Checks only the request's status. The types inside Content are left to the caller, as setup()
// does for state and reason.
FirmwareTransporter::InfoResponse FirmwareTransporter::getInfo() const {
    const LtAnswer answer = doLtReq(mLattice, ltclient::Operation::GET, infoPath(mSerial),
                                    ltjson::Json(), true, mTiming.requestTimeoutMs);
    if (answer.status != OK) return InfoResponse(failedInfo(answer.status), ltjson::Json());
    return InfoResponse(Response(OK, {}, {}, {}), answer.json["Content"]);
}

std::string FirmwareTransporter::TransferPhaseBase::basePath() const {
    return "/net/" + mSerial + "/Update/Transfer/";
}

FirmwareTransporter::StateResponse FirmwareTransporter::TransferPhaseBase::getState() const {
    const LtAnswer answer = doLtReq(mLattice, ltclient::Operation::GET, basePath() + "Info",
                                    ltjson::Json(), true, mRequestTimeoutMs);
    if (answer.status != OK) return StateResponse(failedInfo(answer.status), {}, 0, 0);
    const ltjson::Json& content = answer.json["Content"];
    const ltjson::Json& descriptor = content["metadata"]["descriptor"];
    const ltjson::Json& state = content["state"];
    // Descriptor and state are mandatory here, unlike in getInfo(). An answer without them becomes
    // 500, which keeps it apart from the 503 of a failed request.
    if (descriptor.type() != ltjson::Json::STRING || state.type() != ltjson::Json::NUMBER) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid Info response: %s",
                     answer.json.dump().c_str());
        return StateResponse(Response::makeError(INTERNAL_SERVER_ERROR, "Invalid Info response"),
                             {}, 0, 0);
    }
    // The reason may be absent; it then reads as 0, which matches none of the BlockedReason
    // values.
    const ltjson::Json& reason = content["reason"];
    return StateResponse(Response(OK, {}, {}, {}), descriptor.string_value(),
                         static_cast<int>(state.int_value()),
                         reason.type() == ltjson::Json::NUMBER
                             ? static_cast<int>(reason.int_value())
                             : 0);
}

// Three outcomes: 503 when the request failed, 500 when the answer has the wrong form, otherwise
// status OK with the device's code and data. OK therefore says only that the device answered; a
// refusal is also OK, and the caller must look at code.
FirmwareTransporter::TransferPhaseBase::CommandResponse
FirmwareTransporter::TransferPhaseBase::doCommand(const std::string& command,
                                                  const ltjson::Json& body,
                                                  bool logContract) const {
    const LtAnswer answer = doLtReq(mLattice, ltclient::Operation::PUT, basePath() + command, body,
                                    logContract, mRequestTimeoutMs);
    if (answer.status != OK) {
        return CommandResponse(command, SERVICE_UNAVAILABLE, getStatus(answer.status));
    }
    const ltjson::Json& content = answer.json["Content"];
    const ltjson::Json& code = content["code"];
    const ltjson::Json& data = content["data"];
    // Both numbers are required whatever the code is, because data carries the blocked reason when
    // code is 0.
    if (code.type() != ltjson::Json::NUMBER || data.type() != ltjson::Json::NUMBER) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid %s response: %s",
                     command.c_str(), answer.json.dump().c_str());
        return CommandResponse(command, INTERNAL_SERVER_ERROR, "Invalid response");
    }
    return CommandResponse(command, static_cast<int>(code.int_value()),
                           static_cast<int>(data.int_value()));
}

// The base class is initialised first, so the message is built from commandName before the move
// empties it.
FirmwareTransporter::TransferPhaseBase::CommandResponse::CommandResponse(
    std::string commandName, Status status, const std::string& message)
    : Response(Response::makeError(status, commandName + " failed: " + message)),
      command(std::move(commandName)) {}

// With code 0 the data holds a blocked reason, so code 0 and data 4 end in "failed: Device is
// busy", while code 13 ends in "failed: Block verification failed". Success codes aren't singled
// out: code 5 would give an error reading "Block complete", so the caller must first decide that
// the answer is a failure.
Response FirmwareTransporter::TransferPhaseBase::CommandResponse::asError() const {
    if (status() != OK) return *this;
    const std::string text = code == 0 ? blockedReasonText(static_cast<std::uint16_t>(data))
                                       : resultCodeText(code);
    return Response::makeError(SERVICE_UNAVAILABLE, command + " failed: " + text);
}

}  // namespace KDX
