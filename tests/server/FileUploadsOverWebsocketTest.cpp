// Extended ephemeris files and plug-in files a client names on the computer, put into a watch
// over the WebSocket front end of the assembled server, the watch being the device simulator
// at the far end of a TCP route (tests/sim/SimGnss.h, tests/sim/SimPlugin.h; plug-in files
// land in the simulator's file system).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "server/WatchOverWebsocket.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using test::readFile;

class FileUploadsOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            setUpWatch("kdx-uploads-", "UP", 4, {"gnss", "plugin", "fsroot", "local"}));
        gnss = dir / "sim" / "gnss";
        plugin = dir / "sim" / "plugin";
        fsroot = dir / "sim" / "fsroot";
    }

    // A local file of n bytes made from seed.
    std::string local(const std::string& name, std::size_t n, char seed) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i * 7);
        const fs::path path = dir / "sim" / "local" / name;
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
        return path.string();
    }
    void write(const fs::path& path, const std::string& text) {
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const fs::path& path) {
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    }
    std::vector<std::string> requests(const fs::path& folder) {
        std::vector<std::string> lines;
        std::istringstream in(readFile(folder / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        remove(folder / "requests");
        return lines;
    }

    fs::path gnss;
    fs::path plugin;
    fs::path fsroot;
};

// Two files to slots 0 and 1, then the format query and, for format 2, the load; format 1 gets
// no load. What the watch holds is what the files hold.
TEST_F(FileUploadsOverWebsocket, EphemerisFilesGoToTheirSlots) {
    resourceUri = "kelvor://KDX/GNSS/";
    const std::string first = local("a.eph", 2000, 'a');
    const std::string second = local("b.eph", 300, 'b');
    Json answer = call("PUT", serial + "/EphemerisData",
                       Json::object{{"Filepaths", Json::array{first, second}}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(readFile(first), readFile(gnss / "slot-0"));
    EXPECT_EQ(readFile(second), readFile(gnss / "slot-1"));
    EXPECT_EQ((std::vector<std::string>{"PUT .../Upload/0 bytes=2000", "PUT .../Upload/1 bytes=300",
                                        "GET .../Format", "PUT .../Load"}),
              requests(gnss));

    write(gnss / "format", "1");
    answer = call("PUT", serial + "/ephemerisdata",
                  Json::object{{"FilepathsByIndex",
                                Json::array{Json::object{{"Index", 3}, {"Filepath", second}}}}});
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(readFile(second), readFile(gnss / "slot-3"));
    EXPECT_EQ((std::vector<std::string>{"PUT .../Upload/3 bytes=300", "GET .../Format"}),
              requests(gnss));

    // A repeated index is refused before anything is sent.
    answer = call("PUT", serial + "/EphemerisData",
                  Json::object{{"FilepathsByIndex",
                                Json::array{Json::object{{"Index", 1}, {"Filepath", first}},
                                            Json::object{{"Index", 1}, {"Filepath", second}}}}});
    EXPECT_EQ(400, answer["Status"].int_value());
    EXPECT_EQ("The same value in \"Index\" fields more than once", answer["Reason"].string_value());
    EXPECT_TRUE(requests(gnss).empty());
}

// What the watch answers, and what a client gets for it.
TEST_F(FileUploadsOverWebsocket, EphemerisRefusalsReachTheClient) {
    resourceUri = "kelvor://KDX/GNSS/";
    const std::string file = local("a.eph", 100, 'a');
    struct Case {
        const char* control;
        const char* value;
        int status;
        const char* reason;
        std::size_t asked;
    };
    const Case cases[] = {
        {"upload.status", "503", 503,
         "Failed to upload ephemeris data, received SERVICE_UNAVAILABLE from device", 1},
        {"format", "7", 500, "Ephemeris data format outside of valid enum scale: 7", 2},
        {"load.status", "500", 500,
         "Failed to load ephemeris data, received INTERNAL_SERVER_ERROR from device", 3},
        {"load.status", "202", 200, "OK", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        write(gnss / c.control, c.value);
        const Json answer =
            call("PUT", serial + "/EphemerisData", Json::object{{"Filepaths", Json::array{file}}});
        remove(gnss / c.control);
        EXPECT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(c.reason, answer["Reason"].string_value());
        EXPECT_EQ(c.asked, requests(gnss).size());
    }
}

// A named location skips the install aid; each file lands there under its own name.
TEST_F(FileUploadsOverWebsocket, PluginFilesLandInTheLocation) {
    resourceUri = "kelvor://KDX/Plugin/";
    const std::string first = local("one.plg", 1500, 'x');
    const std::string second = local("two.plg", 20, 'y');
    Json answer = call(
        "PUT", serial + "/FILES",
        Json::object{{"TargetLocation", "addons/"}, {"Filepaths", Json::array{first, second}}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_TRUE(requests(plugin).empty());
    EXPECT_EQ(readFile(first), readFile(fsroot / "addons" / "one.plg"));
    EXPECT_EQ(readFile(second), readFile(fsroot / "addons" / "two.plg"));

    // The install aid's location and room: 1000 bytes for 1200 is too little, and nothing is
    // written.
    write(plugin / "location", "plugins");
    write(plugin / "space", "1000");
    const std::string a = local("a.plg", 600, 'a');
    const std::string b = local("b.plg", 600, 'b');
    answer = call("PUT", serial + "/files", Json::object{{"Filepaths", Json::array{a, b}}});
    EXPECT_EQ(507, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("Not enough space in device", answer["Reason"].string_value());
    EXPECT_EQ(std::vector<std::string>{"GET /Plugin/InstallAid"}, requests(plugin));
    EXPECT_FALSE(fs::exists(fsroot / "plugins"));

    // A listed file that cannot be read whole stops the request before anything is written.
    const std::string folder = (dir / "sim" / "local").string();
    answer = call("PUT", serial + "/files", Json::object{{"Filepaths", Json::array{a, folder}}});
    EXPECT_EQ(400, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("Cannot open file in \"" + folder + "\"", answer["Reason"].string_value());
    EXPECT_FALSE(fs::exists(fsroot / "plugins"));

    write(plugin / "space", "0");
    answer = call("PUT", serial + "/files", Json::object{{"Filepaths", Json::array{a, b}}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(readFile(a), readFile(fsroot / "plugins" / "a.plg"));
    EXPECT_EQ(readFile(b), readFile(fsroot / "plugins" / "b.plg"));

    // A refused install aid is the answer, whatever the files.
    write(plugin / "aid.status", "503");
    answer = call("PUT", serial + "/files", Json::object{{"Filepaths", Json::array{"/gone"}}});
    EXPECT_EQ(503, answer["Status"].int_value());
    EXPECT_EQ("Failed to get InstallAid, received SERVICE_UNAVAILABLE from device",
              answer["Reason"].string_value());
}

// Deleting stops at the first name the watch refuses; those before stay deleted.
TEST_F(FileUploadsOverWebsocket, PluginDeletesStopAtTheFirstRefusal) {
    resourceUri = "kelvor://KDX/Plugin/";
    fs::create_directories(fsroot / "plugins");
    for (const char* name : {"a.plg", "c.plg"}) write(fsroot / "plugins" / name, name);
    const Json answer = call("DEL", serial + "/files",
                             Json::object{{"Filenames", Json::array{"a.plg", "b.plg", "c.plg"}}});
    EXPECT_EQ(404, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("Failed to delete file 'b.plg' from 'plugins', received NOT_FOUND from device",
              answer["Reason"].string_value());
    EXPECT_FALSE(fs::exists(fsroot / "plugins" / "a.plg"));
    EXPECT_TRUE(fs::exists(fsroot / "plugins" / "c.plg"));
}

}  // namespace
}  // namespace KDX
