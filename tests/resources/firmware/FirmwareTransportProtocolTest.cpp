// The engine's side of the device conversation with the device's answers scripted: request
// repetition, answer checks, the texts of refusals and the bytes as they go out.
#include "resources/firmware/FirmwareTransporter.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/glue/Lattice.h"
#include "lattice/middleware/base/Crc32.h"

namespace KDX::test {
namespace {

using Phase = FirmwareTransporter::TransferPhaseBase;

// The middleware node with each resource's answers scripted in order (the last one repeats);
// every request is recorded.
class ScriptedDevice : public LT::Lattice {
public:
    // The base class gets nothing to work with; requests that come through doSync are answered
    // from the script below.
    ScriptedDevice() : Lattice(nullptr, {}) {}

    // The operation and the timeout are ignored, so a script cannot tell a read from a write:
    // resource and body are what the tests can check.
    Response doSync(ltclient::Operation, const std::string& path, const std::string& body,
                    unsigned long) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The last path segment names the script. A path without a slash is taken whole, since
        // npos + 1 wraps to 0.
        const std::string resource = path.substr(path.rfind('/') + 1);
        // Recorded before the script is looked up, so a request that nobody scripted still shows
        // in the list and in the counts.
        requests.emplace_back(resource, body);
        std::deque<Response>& script = answers[resource];
        if (script.empty()) return Response(NOT_FOUND, "{}", {}, {});
        // Copied, not referenced: the pop on the next line destroys the front element.
        const Response answer = script.front();
        if (script.size() > 1) script.pop_front();
        return answer;
    }

    // Replaces what was left of an earlier script. It takes no lock, so call it while no request
    // is under way.
    void script(const std::string& resource, std::initializer_list<Response> list) {
        answers[resource] = list;
    }
    // Wraps the JSON as the device's payload: content("{}") answers {"Content": {}}. The text is
    // spliced in unchecked and must be valid JSON by itself.
    static Response content(const std::string& json) {
        return Response(OK, R"({"Content": )" + json + "}", {}, {});
    }
    static Response failed(Status status) { return Response(status, "{}", {}, {}); }

    std::mutex mMutex;
    std::map<std::string, std::deque<Response>> answers;
    // Pairs of resource and body in order of arrival; a request without a body has an empty
    // string.
    std::vector<std::pair<std::string, std::string>> requests;
};

class FirmwareTransportProtocolTest : public ::testing::Test {
protected:
    // Must stay ahead of phase, whose initialiser uses it: members are built in the order of their
    // declaration.
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    // Set to NoPhase, which lets the tests call doCommand and getState directly, without a plan or
    // a running transfer.
    Phase phase{NoPhase, device, "SER1", {}, FirmwareTransporter::Timing()};
};

// Shows which answers doCommand asks for again. A failed request is repeated up to three calls in
// all; an answer that arrived is final, even one with an unknown code or with none.
TEST_F(FirmwareTransportProtocolTest, CommandAnswersAndTheirTexts) {
    const struct {
        const char* name;
        std::vector<Response> answers;
        Status status;
        int code;
        const char* error;  // of asError()
        // How often the device must have been asked. In "failed three times" a fourth answer is
        // ready, so a count of 3 proves that the engine gave up by itself.
        std::size_t requests;
    } cases[] = {
        {"blocked while canceling", {ScriptedDevice::content(R"({"code": 0, "data": 2})")}, OK, 0,
         "Block failed: Blocked in canceling state", 1},
        {"an unknown blocked reason", {ScriptedDevice::content(R"({"code": 0, "data": 9})")}, OK,
         0, "Block failed: Unknown blocked reason code", 1},
        {"an unknown code", {ScriptedDevice::content(R"({"code": 14, "data": 0})")}, OK, 14,
         "Block failed: Unsupported result code", 1},
        {"served on the third call",
         {ScriptedDevice::failed(REQUEST_TIMEOUT), ScriptedDevice::failed(BAD_GATEWAY),
          ScriptedDevice::content(R"({"code": 11, "data": 0})")},
         OK, 11, "Block failed: Invalid sub block size", 3},
        {"failed three times",
         {ScriptedDevice::failed(BAD_GATEWAY), ScriptedDevice::failed(BAD_GATEWAY),
          ScriptedDevice::failed(REQUEST_TIMEOUT), ScriptedDevice::content("{}")},
         SERVICE_UNAVAILABLE, 0, "Block failed: REQUEST_TIMEOUT", 3},
        {"no code", {ScriptedDevice::content(R"({"data": 1})")}, INTERNAL_SERVER_ERROR, 0,
         "Block failed: Invalid response", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned directly because script() takes an initializer list and the table holds
        // vectors. Clearing the requests makes the count below this case's own.
        device->answers["Block"] = {c.answers.begin(), c.answers.end()};
        device->requests.clear();
        const Phase::CommandResponse answer = phase.doCommand("Block", ltjson::Json(), false);
        EXPECT_EQ(answer.status(), c.status);
        EXPECT_EQ(answer.code, c.code);
        const Response error = answer.asError();
        // An answer can arrive with OK and still be a refusal, so asError() turns OK into
        // SERVICE_UNAVAILABLE for the codes of this table; a failed status is kept. After three
        // failures the text names the last one, REQUEST_TIMEOUT here, not the BAD_GATEWAY before
        // it.
        EXPECT_EQ(error.status(), c.status == OK ? SERVICE_UNAVAILABLE : c.status);
        EXPECT_EQ(error.errorText(), c.error);
        EXPECT_EQ(device->requests.size(), c.requests);
    }
}

TEST_F(FirmwareTransportProtocolTest, StateIsReadFromAValidInfoOnly) {
    // Has no callbacks, as it runs no transfer: it serves to compare getInfo() with the checked
    // getState() on the same answers.
    FirmwareTransporter transporter(device, "SER1", {}, {});
    device->script("Info", {ScriptedDevice::content(
                               R"({"state": 1, "metadata": {"descriptor": "pkg-1", "size": 9}})")});
    auto state = phase.getState();
    EXPECT_EQ(state.status(), OK);
    EXPECT_EQ(state.reason, 0);  // absent
    EXPECT_EQ(state.toString(), "{ descriptor: pkg-1, state: 1, reason: 0 }");

    // A descriptor that is a number makes the whole answer invalid for getState(), although the
    // state beside it is readable.
    device->script("Info", {ScriptedDevice::content(R"({"state": 1, "metadata": {"descriptor": 5}})")});
    state = phase.getState();
    EXPECT_EQ(state.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(state.errorText(), "Invalid Info response");
    EXPECT_EQ(transporter.getInfo().status(), OK);  // takes what comes

    // A single scripted answer repeats, so repeated calls and the getInfo() below all meet the
    // same failure. The text keeps the device's GATEWAY_TIMEOUT, while toString() shows the status
    // that the engine made of it.
    device->script("Info", {ScriptedDevice::failed(GATEWAY_TIMEOUT)});
    state = phase.getState();
    EXPECT_EQ(state.errorText(), "Failed to get info: GATEWAY_TIMEOUT");
    EXPECT_EQ(state.toString(), "SERVICE_UNAVAILABLE");
    EXPECT_EQ(transporter.getInfo().errorText(), "Failed to get info: GATEWAY_TIMEOUT");
}

// Each image byte goes out as one decimal integer, with the CRC-32 of the whole block.
TEST_F(FirmwareTransportProtocolTest, BlockCarriesItsBytesAsNumbers) {
    // The first answer serves setup: state 0 and blocks of 16 bytes, so two image bytes fit into
    // one Block and no SubBlock follows. The second is read after Finalize; its descriptor "next"
    // differs from "pkg", and the transfer ends as done.
    device->script("Info",
                   {ScriptedDevice::content(R"({"state": 0, "blockSize": 16, "subBlockSize": 16,
                       "metadata": {"descriptor": "", "size": 0}})"),
                    ScriptedDevice::content(R"({"state": 0, "metadata": {"descriptor": "next"}})")});
    device->script("Start", {ScriptedDevice::content(R"({"code": 1, "data": 0})")});
    device->script("Block", {ScriptedDevice::content(R"({"code": 6, "data": 0})")});
    device->script("Finalize", {ScriptedDevice::content(R"({"code": 3, "data": 0})")});
    // Starts with a value the test does not expect, so TRANSFER_OK can come from the callback
    // alone.
    TransferResult result = CANCELLED;
    FirmwareTransporter transporter(device, "SER1", {},
                                    [&](const std::string&, TransferResult r, Status,
                                        const std::string&) { result = r; });
    // The zero byte matters: treated as text, the data would end there, but it must go out as
    // [75,0].
    const std::vector<std::uint8_t> image = {0x4B, 0x00};
    // The engine gets a copy to keep, as the image is needed again for the checksum.
    ASSERT_EQ(transporter.setup(7, "pkg", std::vector<std::uint8_t>(image), {}).status(), OK);
    // Runs on this thread and returns once the result is reported, so the result and the requests
    // can be read without a lock.
    transporter.transfer();
    EXPECT_EQ(result, TRANSFER_OK);
    const std::string crc = std::to_string(lattice::crc32IEEE(image.data(), image.size()));
    // Parsing and dumping gives the expected text the library's own spacing and key order, so that
    // bodies can be compared as strings. Empty bodies are passed on as they are.
    const auto json = [](const std::string& text) {
        std::string error;
        return text.empty() ? text : ltjson::Json::parse(text, error).dump();
    };
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Info", ""},
        {"Start", json(R"({"metadata":{"packageId":7,"size":2,"descriptor":"pkg"}})")},
        {"Block", json(R"({"block":{"packageId":7,"blockCrc":)" + crc +
                       R"(,"blockNumber":0,"subBlock":{"data":[75,0]}}})")},
        {"Finalize", ""},
        {"Info", ""}};
    // Compares the whole list: an extra, missing or reordered request fails as much as a wrong
    // body.
    EXPECT_EQ(device->requests, expected);
}

}  // namespace
}  // namespace KDX::test
