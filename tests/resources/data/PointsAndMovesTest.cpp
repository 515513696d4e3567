// The points of interest and planned moves nodes in-process: their path checks, which come
// before anything reaches a watch, the hand-over of legacy devices' requests (no legacy
// counterpart exists) and the creator id. Without middleware every device request answers 500.
#include "core/common/Json.h"
#include "resources/data/ConnectedDataServer.h"
#include "resources/data/POI.h"
#include "resources/data/Planned.h"
#include "resources/data/PlannedMoves.h"

#include <gtest/gtest.h>

#include <string>

using namespace KDX;
using ltjson::Json;

namespace {

using Answer = test::ConnectedAnswer;

class PointsServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

    std::shared_ptr<POI> poi;

protected:
    void addNodes(const std::shared_ptr<Node>& root) override {
        poi = std::make_shared<POI>(this, connected, std::weak_ptr<LT::LatticeBase>());
        root->createChild(poi);
        root->createChild(
            std::make_shared<Planned>(this, connected, std::weak_ptr<LT::LatticeBase>()));
    }
};

class PointsAndMovesTest : public test::ConnectedDataServerTest<PointsServer> {
protected:
    void SetUp() override {
        startServer("kdx-points-", 4);
        addDevice("LEG1", "Legacy");
        addDevice("USB1", "USB");
    }
    void addDevice(const std::string& serial, const std::string& type) {
        const auto answer = request(POST, "kelvor://KDX/ConnectedDevices",
                                    R"({"Serial":")" + serial + R"(","Connection":{"Type":")" +
                                        type + R"("},"DeviceInfo":{"Name":"D"}})");
        ASSERT_EQ(CREATED, answer.status) << serial;
    }
};

struct Case {
    CallType method;
    const char* uri;
    Status status;
    const char* reason;  // the error text
    const char* body;    // the text a 400 carries as its body, or null
};

void expectAnswers(const Case& c, const Answer& answer) {
    EXPECT_EQ(c.status, answer.status) << c.method << " " << c.uri;
    EXPECT_EQ(c.reason, answer.reason) << c.method << " " << c.uri;
}

}  // namespace

// Every path failure is answered before the legacy test and before any device request, for
// PUT and DEL as for GET; a serial unfit for a device path is answered as no serial.
TEST_F(PointsAndMovesTest, PointPathsAreCheckedFirst) {
    const char* const missing = "invalid path - missing path parameters";
    const char* const invalidDate = "invalid path - invalid creation date";
    const Case cases[] = {
        {GET, "kelvor://KDX/POI/", BAD_REQUEST, "", missing},
        {GET, "kelvor://KDX/POI", BAD_REQUEST, "", missing},
        {PUT, "kelvor://KDX/POI", BAD_REQUEST, "", missing},
        {DEL, "kelvor://KDX/POI//", BAD_REQUEST, "", missing},
        {GET, "kelvor://KDX/POI/USB1", BAD_REQUEST, "", "invalid path - missing creation date"},
        {DEL, "kelvor://KDX/POI/LEG1", BAD_REQUEST, "", "invalid path - missing creation date"},
        {GET, "kelvor://KDX/POI/USB1/list/1", BAD_REQUEST, "",
         "invalid path - too many parameters"},
        {GET, "kelvor://KDX/POI/USB1/ab", BAD_REQUEST, invalidDate, nullptr},
        {GET, "kelvor://KDX/POI/USB1/4294967296", BAD_REQUEST, invalidDate, nullptr},
        {PUT, "kelvor://KDX/POI/USB1/list", BAD_REQUEST, invalidDate, nullptr},
        {DEL, "kelvor://KDX/POI/LEG1/LIST", BAD_REQUEST, invalidDate, nullptr},
        {GET, "kelvor://KDX/POI/USB%3F1/list", BAD_REQUEST, "", missing},
        {POST, "kelvor://KDX/POI/..", BAD_REQUEST, "", missing},
        // Past the checks, the first device request fails without middleware.
        {GET, "kelvor://KDX/POI/USB1/LIST", INTERNAL_SERVER_ERROR,
         "Couldn't get POI list, status INTERNAL_SERVER_ERROR", nullptr},
        {DEL, "kelvor://KDX/POI/USB1/12ab", INTERNAL_SERVER_ERROR,
         "Couldn't get POI list, status INTERNAL_SERVER_ERROR", nullptr},
        {POST, "kelvor://KDX/POI/USB1/anything", INTERNAL_SERVER_ERROR,
         "Could not add POI, code INTERNAL_SERVER_ERROR", nullptr},
    };
    for (const Case& c : cases) {
        if (c.body == nullptr) {
            expectAnswers(c, request(c.method, c.uri, R"({"creation":5})"));
            continue;
        }
        // A text body is what the front end hands to its client as it stands; the node's own
        // answer shows it.
        Header header;
        header.mUri = c.uri;
        const Json body = Json::object{{"creation", 5}};
        const Response answer = c.method == GET   ? server->poi->get(header, body)
                                : c.method == PUT ? server->poi->put(header, body)
                                : c.method == DEL ? server->poi->del(header, body)
                                                  : server->poi->post(header, body);
        EXPECT_EQ(c.status, answer.status()) << c.method << " " << c.uri;
        EXPECT_EQ(c.body, answer.message()) << c.method << " " << c.uri;
    }
}

// A legacy watch's requests go to LegacyDevice/POI and LegacyDevice/PlannedMoves, which do
// not exist.
TEST_F(PointsAndMovesTest, ALegacySerialFindsNoCounterpart) {
    const Case cases[] = {
        {GET, "kelvor://KDX/POI/LEG1/list", NOT_FOUND, "Legacy resource missing", nullptr},
        {GET, "kelvor://KDX/POI/LEG1/7", NOT_FOUND, "Legacy resource missing", nullptr},
        {PUT, "kelvor://KDX/POI/LEG1/7", NOT_FOUND, "Legacy resource missing", nullptr},
        {DEL, "kelvor://KDX/POI/LEG1/7", NOT_FOUND, "Legacy resource missing", nullptr},
        {POST, "kelvor://KDX/POI/LEG1", NOT_FOUND, "Legacy resource missing", nullptr},
        {GET, "kelvor://KDX/Planned/Moves/LEG1", NOT_FOUND, "Legacy resource missing", nullptr},
        {GET, "kelvor://KDX/Planned/Moves/LEG1/3", NOT_FOUND, "Legacy resource missing", nullptr},
        {POST, "kelvor://KDX/Planned/Moves/LEG1", NOT_FOUND, "Legacy resource missing", nullptr},
        {DEL, "kelvor://KDX/Planned/Moves/LEG1/3", NOT_FOUND, "Legacy resource missing", nullptr},
    };
    for (const Case& c : cases) expectAnswers(c, request(c.method, c.uri, "{}"));
}

// "Planned" makes "Moves" below it; the moves node's path checks come before any device
// request.
TEST_F(PointsAndMovesTest, MovePathsAreCheckedFirst) {
    const char* const invalid = "invalid path parameters";
    const Case cases[] = {
        {GET, "kelvor://KDX/Planned/Moves", NOT_FOUND, invalid, nullptr},
        {DEL, "kelvor://KDX/Planned/Moves", NOT_FOUND, invalid, nullptr},
        {POST, "kelvor://KDX/Planned/Moves/USB1/5", NOT_FOUND, invalid, nullptr},
        {GET, "kelvor://KDX/Planned/Moves/USB1/5/x", NOT_FOUND, invalid, nullptr},
        {GET, "kelvor://KDX/Planned/Moves/US%2E1", NOT_FOUND, invalid, nullptr},
        // No move can have an id beyond 64 bits.
        {DEL, "kelvor://KDX/Planned/Moves/USB1/18446744073709551616", NOT_FOUND, invalid, nullptr},
        {PUT, "kelvor://KDX/Planned/Moves/USB1/5", NOT_IMPLEMENTED, "", nullptr},
        {GET, "kelvor://KDX/Planned/Moves/USB1", INTERNAL_SERVER_ERROR,
         "Failed to get planned move count", nullptr},
        {GET, "kelvor://KDX/Planned/Moves/USB1/18446744073709551615", INTERNAL_SERVER_ERROR,
         "Failed to get planned move count", nullptr},
        {POST, "kelvor://KDX/Planned/Moves/USB1", INTERNAL_SERVER_ERROR,
         "Failed to add planned move", nullptr},
    };
    for (const Case& c : cases) expectAnswers(c, request(c.method, c.uri, "{}"));
}

TEST(PlannedMovesCreator, IsTheHashOfTheServicesName) {
    EXPECT_EQ(947169590u, PlannedMoves::creatorId());
}
