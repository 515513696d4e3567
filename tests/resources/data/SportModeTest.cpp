// The sport-mode node in a small server of its own: how request paths are read, what the
// group ids mean, how a factory add's answer is converted, and the hand-over of legacy
// devices. The device side is tested against the simulator over the WebSocket front end.
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "platform/json/JsonText.h"
#include "resources/data/ConnectedDataServer.h"
#include "resources/data/SportMode.h"
#include "resources/devices/ConnectedDevices.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <fstream>

using namespace KDX;
using ltjson::Json;
namespace fs = boost::filesystem;

namespace {

using Answer = test::ConnectedAnswer;
using R = SportMode::Resource;
using T = SportMode::TimestampsResource;

// Stands for the legacy node: answers with the URI it was given.
class LegacyStandIn : public LegacySupport {
public:
    explicit LegacyStandIn(std::weak_ptr<ConnectedDevices> devices)
        : LegacySupport("SportMode", nullptr, std::move(devices)) {}

protected:
    using LegacySupport::del;
    using LegacySupport::get;
    using LegacySupport::post;
    using LegacySupport::put;
    // Each handler passes on the header it received, so the answer shows the URI as it stood after
    // the hand-over.
    Response get(const Header& header, const Json&) override { return echo("GET", header); }
    Response put(const Header& header, const Json&) override { return echo("PUT", header); }
    Response post(const Header& header, const Json&) override { return echo("POST", header); }
    Response del(const Header& header, const Json&) override { return echo("DEL", header); }

private:
    // The body is a JSON string of method and URI, so one comparison checks both which handler ran
    // and which path reached it.
    static Response echo(const char* method, const Header& header) {
        return Response(OK, Json(std::string(method) + " " + header.mUri).dump(), {}, {});
    }
};

// Keeps a pointer to the node it adds, so a test can call parsePath directly as well as send
// requests through the server.
class SportModeServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

    // Null until addNodes has run.
    std::shared_ptr<SportMode> node;

protected:
    void addNodes(const std::shared_ptr<Node>& root) override {
        node = std::make_shared<SportMode>(this, connected, getLattice());
        root->createChild(node);
    }
};

// JSON text with its object members in key order, for comparing answers whose member order
// does not matter.
std::string normalised(const std::string& text) {
    sjson::Value value;
    // A text that cannot be read fails the test here, but the function still goes on to return a
    // string.
    EXPECT_TRUE(sjson::read(text, value)) << text;
    return sjson::write(value);
}

class SportModeTest : public test::ConnectedDataServerTest<SportModeServer> {
protected:
    void SetUp() override { startServer("kdx-sportmode-", 2); }
};

}  // namespace

// The resource word is matched in any case, while the serial keeps its own. An id is the number a
// segment begins with: "12abc" gives 12, "abc" gives Invalid. Groups may stand without an id, but
// settings may not. An unknown word such as modes gives None and keeps the serial, whereas a
// malformed path gives Invalid and an empty one.
TEST_F(SportModeTest, PathsAreReadIntoSerialResourceIdAndTimestampSet) {
    struct Case {
        const char* path;
        const char* serial;
        R resource;
        // -1 stands for no id, and "groups/-1" gives the same value, so the two paths read alike.
        int id;
        T timestamps;
    };
    const Case cases[] = {
        {"ABc1/groups", "ABc1", R::Groups, -1, T::None},
        {"ABc1/GROUPS/3", "ABc1", R::Groups, 3, T::None},
        {"ABc1/groups/-1", "ABc1", R::Groups, -1, T::None},
        {"ABc1/settings/12abc", "ABc1", R::Settings, 12, T::None},
        {"ABc1/Displays/-7", "ABc1", R::Displays, -7, T::None},
        {"ABc1/timestamps/Displays", "ABc1", R::Timestamps, -1, T::Displays},
        {"ABc1/timestamps/groups", "ABc1", R::Timestamps, -1, T::Groups},
        {"ABc1", "ABc1", R::None, -1, T::None},
        {"ABc1/modes", "ABc1", R::None, -1, T::None},
        {"ABc1/modes/3", "ABc1", R::None, -1, T::None},
        // Malformed: the serial is dropped so that the handler refuses the path.
        {"ABc1/settings", "", R::Invalid, -1, T::None},
        {"ABc1/settings/abc", "", R::Invalid, -1, T::None},
        {"ABc1/timestamps", "", R::Invalid, -1, T::None},
        {"ABc1/timestamps/modes", "", R::Invalid, -1, T::None},
        {"ABc1/groups/1/x", "", R::Invalid, -1, T::None},
        {"AB%3Fc/groups", "", R::Invalid, -1, T::None},
        {"", "", R::None, -1, T::None},
    };
    for (const Case& c : cases) {
        Header header;
        header.mUri = std::string("kelvor://KDX/SportMode/") + c.path;
        // The serial and the id start with values that no row expects, so an output parsePath
        // leaves unwritten shows up. Groups does the same for the rows that expect None or
        // Invalid.
        std::string serial = "unset";
        R resource = R::Groups;
        int id = 99;
        T timestamps = T::Groups;
        server->node->parsePath(header, serial, resource, id, timestamps);
        EXPECT_EQ(c.serial, serial) << c.path;
        EXPECT_EQ(c.resource, resource) << c.path;
        EXPECT_EQ(c.id, id) << c.path;
        EXPECT_EQ(c.timestamps, timestamps) << c.path;
    }
}

// Refusals whose text is the body of the answer are tested over the WebSocket front end.
TEST_F(SportModeTest, BadPathsAreRefusedBeforeAnyDeviceRequest) {
    struct Case {
        CallType type;
        const char* path;
        Status status;
        const char* reason;
        Json body;
    };
    // GET and PUT complain of the path parameters, POST and DEL of the serial. The empty path
    // parses as None and not Invalid, yet its empty serial still gives 404. With a serial but no
    // resource the method can serve, as in "S1" or a PUT to timestamps, the answer is 400 without
    // a reason.
    const Case cases[] = {
        {GET, "S1/settings", NOT_FOUND, "invalid path parameters", Json()},
        {GET, "S1/groups/1/x", NOT_FOUND, "invalid path parameters", Json()},
        {GET, "", NOT_FOUND, "invalid path parameters", Json()},
        {GET, "S1", BAD_REQUEST, "", Json()},
        {GET, "S1/modes", BAD_REQUEST, "", Json()},
        {PUT, "S1/settings", NOT_FOUND, "invalid path parameters", Json()},
        {PUT, "S1/timestamps/groups", BAD_REQUEST, "", Json()},
        {POST, "S1/timestamps/x", NOT_FOUND, "invalid serial path parameter", Json()},
        {DEL, "S1/settings", NOT_FOUND, "invalid serial path parameter", Json()},
    };
    for (const Case& c : cases) {
        // POST carries a small JSON object and the other methods an empty text; the reason
        // expected for the POST row is still the one about the path.
        const Answer answer = request(c.type, std::string("kelvor://KDX/SportMode/") + c.path,
                                      c.type == POST ? R"({"a":1})" : "");
        EXPECT_EQ(c.status, answer.status) << c.path;
        EXPECT_EQ(c.reason, answer.reason) << c.path;
        EXPECT_EQ(c.body, answer.body) << c.path;
    }
}

TEST(SportModeIds, GroupIdBitsTellFactoryFromUserGroups) {
    // The activity id sits above the low 16 bits and the package id within them: 18 * 65536 + 7 =
    // 1179655 is read back as 18 and 7.
    const int factory = (18 << 16) | 7;
    EXPECT_FALSE(SportMode::isUserCreatedMode(factory));
    EXPECT_EQ(18u, SportMode::getActivityId(factory));
    EXPECT_EQ(7u, SportMode::getCustomModePackageId(factory));
    // Bit 30 is enough to mark a user group. -1 has every bit set, that one included, so it counts
    // as user-created too.
    EXPECT_TRUE(SportMode::isUserCreatedMode(1 << 30));
    EXPECT_TRUE(SportMode::isUserCreatedMode(-1));
    // Bit 31 is not part of the activity id.
    EXPECT_EQ(0x3FFFu, SportMode::getActivityId(static_cast<int>(0xBFFF0000u)));
}

TEST(SportModeIds, FactoryAddAnswerBecomesGroupAndModes) {
    const auto entry = [](int id, int timestamp) {
        return Json(Json::object{{"id", id}, {"timestamp", timestamp}});
    };
    // Wraps the entries the way the converter looks for them, as the timestamps list under
    // Content.
    const auto body = [](Json::array entries) {
        return Json(Json::object{{"Content", Json::object{{"timestamps", entries}}}});
    };
    struct Case {
        const char* name;
        Json body;
        Status status;
        const char* answer;
    };
    // The first entry is the group, and the rest are read in pairs that share an id: first the
    // settings timestamp, then the displays one. So 3/11 and 3/12 become mode 3 with Settings 11
    // and Displays 12. The count must therefore be odd, and four entries are an error. An empty
    // list is no error but answers NO_CONTENT.
    const Case cases[] = {
        {"group and two modes",
         body({entry(9, 100), entry(3, 11), entry(3, 12), entry(4, 21), entry(4, 22)}), OK,
         R"({"Group":{"ID":9,"Timestamp":100},"Modes":[)"
         R"({"ID":3,"Timestamps":{"Displays":12,"Settings":11}},)"
         R"({"ID":4,"Timestamps":{"Displays":22,"Settings":21}}]})"},
        {"group alone", body({entry(9, 100)}), OK,
         R"({"Group":{"ID":9,"Timestamp":100},"Modes":[]})"},
        {"even count", body({entry(9, 100), entry(3, 11), entry(3, 12), entry(4, 21)}),
         INTERNAL_SERVER_ERROR, ""},
        {"pair of two ids", body({entry(9, 100), entry(3, 11), entry(4, 12)}),
         INTERNAL_SERVER_ERROR, ""},
        {"empty", body({}), NO_CONTENT, ""},
        {"no list", Json(Json::object{{"Content", 5}}), INTERNAL_SERVER_ERROR, ""},
        {"text timestamp", body({Json(Json::object{{"id", 1}, {"timestamp", "x"}})}),
         INTERNAL_SERVER_ERROR, ""},
    };
    for (const Case& c : cases) {
        Json::object out;
        EXPECT_EQ(c.status, SportMode::readFactoryModeTimestampsFromBody(c.body, out)) << c.name;
        // The rows with another status have an empty answer text, which is not JSON and would fail
        // in normalised.
        if (c.status == OK) {
            EXPECT_EQ(normalised(c.answer), normalised(Json(out).dump())) << c.name;
        }
    }
}

TEST_F(SportModeTest, LegacyDevicesAreHandedOverWithTheRewrittenUri) {
    // An ASSERT inside a helper leaves only that helper; this wrapper ends the test as well, since
    // the requests below need the legacy node in place.
    ASSERT_NO_FATAL_FAILURE(addLegacyNode(std::make_shared<LegacyStandIn>(server->connected)));
    const Answer added =
        request(POST, "kelvor://KDX/ConnectedDevices",
                R"({"Serial":"LEG1","Connection":{"Type":"Legacy"},"DeviceInfo":{"Name":"D"}})");
    // The connection type Legacy is what sends the requests below to the other node, so there is
    // no point in going on if the device was not added.
    ASSERT_EQ(CREATED, added.status);
    const struct {
        CallType type;
        const char* method;
    } methods[] = {{GET, "GET"}, {PUT, "PUT"}, {POST, "POST"}, {DEL, "DEL"}};
    for (const auto& m : methods) {
        // No body is given, even for PUT and POST: the hand-over depends on the serial and not on
        // what is sent.
        const Answer answer = request(m.type, "kelvor://KDX/SportMode/LEG1/groups/3");
        EXPECT_EQ(OK, answer.status) << m.method;
        // Only the host part changes, from KDX to LegacyDevice; the node name, serial, resource
        // and id arrive as they were sent.
        EXPECT_EQ(Json(std::string(m.method) + " kelvor://LegacyDevice/SportMode/LEG1/groups/3"),
                  answer.body);
    }
}
