// The firmware transfer resource over the WebSocket front end, with a simulated watch: images
// copied, resumed, paused and cancelled, and the status events a client receives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/common/Json.h"
#include "server/FirmwareOverWebsocket.h"
#include "server/WsTestClient.h"

namespace KDX {
namespace {

using ltjson::Json;
using testsupport::WsTestClient;

class FirmwareTransferOverWebsocket : public test::FirmwareOverWebsocket {
protected:
    std::string transfer() const { return "kelvor://KDX/Firmware/Transfer/" + serial; }
};

TEST_F(FirmwareTransferOverWebsocket, BadRequestsAndFilesOtherThanImagesAreRefused) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const std::string fifo = (dir / "fifo.img").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const auto uri = [](const std::string& file) {
        return Json::object{{"FirmwareFileURI", file}};
    };
    struct Case {
        const char* method;
        std::string uri;
        Json body;
        int status;
        const char* reason;
    };
    const std::string root = "kelvor://KDX/Firmware/Transfer";
    const Case cases[] = {
        {"POST", root, uri(writeImage("a.img", image(100))), 405, "No serial"},
        {"GET", root + "/", Json(""), 405, "No serial"},
        {"GET", transfer() + "/status", Json(""), 405, "Operation not supported"},
        {"PUT", transfer(), Json::object{}, 405, "Operation not supported"},
        {"PUT", transfer() + "/STATUS", Json::object{}, 200, ""},
        {"POST", transfer() + "/Pause", Json::object{}, 404, "Unknown resource"},
        {"GET", transfer() + "/pause/more", Json(""), 404, "Unknown resource"},
        {"DEL", transfer() + "/other", Json(""), 404, "Unknown resource"},
        {"PUT", transfer() + "/Pause", Json::object{{"State", "true"}}, 400,
         "Missing or invalid State-parameter"},
        {"PUT", transfer() + "/pause", Json::object{{"State", false}}, 400, "No ongoing transfer"},
        {"POST", root + "/NOSUCHWATCH", uri(writeImage("b.img", image(100))), 404,
         "Device not available"},
        {"GET", root + "/NOSUCHWATCH", Json(""), 404, "Device not available"},
        {"POST", transfer(), Json::object{}, 400, "invalid FirmwareFileURI"},
        {"POST", transfer(), uri("file://" + (dir / "missing.img").string()), 400,
         "File does not exist"},
        // Neither a pipe without a writer nor a device may hold the request.
        {"POST", transfer(), uri("file://" + fifo), 400, "Failed to open file"},
        {"POST", transfer(), uri("/dev/zero"), 400, "Failed to open file"},
        {"POST", transfer(), uri("file://" + dir.string()), 400, "Failed to open file"},
        {"POST", transfer(), uri(writeImage("short.img", {'K', 'O', 'F', '2'})), 400,
         "Invalid file format"},
        {"POST", transfer(), uri(writeImage("zero.img", {'K', 'O', 'F', '0', 1, 2})), 400,
         "Invalid file format"},
    };
    int id = 0;
    for (const auto& c : cases) {
        const Json answer = client.request(++id, c.method, c.uri, c.body);
        EXPECT_EQ(c.status, answer["Status"].int_value())
            << c.method << " " << c.uri << answer.dump();
        if (c.status != 200) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << c.method << " " << c.uri;
        }
    }
}

}  // namespace
}  // namespace KDX
