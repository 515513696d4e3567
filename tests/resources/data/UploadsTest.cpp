// The ephemeris upload and plug-in nodes in-process: path and body checks, their order
// against the legacy test, and the local files they take: only regular files, read whole
// before anything reaches a watch. Without middleware every device request answers 500.
#include "core/common/Json.h"
#include "resources/data/ConnectedDataServer.h"
#include "resources/data/GNSS.h"
#include "resources/data/Plugin.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <fstream>
#include <string>

using namespace KDX;
using ltjson::Json;
namespace fs = boost::filesystem;

namespace {

using Answer = test::ConnectedAnswer;

// Holds both upload nodes, and keeps a pointer to the plug-in node because some tests call its put
// and del directly.
class UploadsServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

    std::shared_ptr<Plugin> plugin;

protected:
    void addNodes(const std::shared_ptr<Node>& root) override {
        // Both nodes get an empty weak pointer for the lattice, so there is nothing they could
        // lock to reach a device.
        root->createChild(
            std::make_shared<GNSS>(this, connected, std::weak_ptr<LT::LatticeBase>()));
        plugin =
            std::make_shared<Plugin>(this, connected, std::weak_ptr<LT::LatticeBase>(), nullptr);
        root->createChild(plugin);
    }
};

class UploadsTest : public test::ConnectedDataServerTest<UploadsServer> {
protected:
    void SetUp() override {
        // The server must be up before the devices are added, since adding one is itself a
        // request. A failed ASSERT in addDevice leaves only that helper, but the framework then
        // skips the test body.
        startServer("kdx-uploads-", 4);
        addDevice("LEG1", "Legacy");
        addDevice("USB1", "USB");
        // The stream creates the file but no folder, so tmp has to exist by now.
        file = (mDir / "tmp" / "eph.bin").string();
        // The temporary stream closes at the end of the statement, so the content is on file
        // before a test uses it.
        std::ofstream(file, std::ios::binary) << "ephemeris";
    }
    void addDevice(const std::string& serial, const std::string& type) {
        // Serial and type are pasted into the JSON as they are, so they must not contain quotes or
        // backslashes.
        const auto answer = request(POST, "kelvor://KDX/ConnectedDevices",
                                    R"({"Serial":")" + serial + R"(","Connection":{"Type":")" +
                                        type + R"("},"DeviceInfo":{"Name":"D"}})");
        ASSERT_EQ(CREATED, answer.status) << serial;
    }

    // Path of a small regular file that can be read; the ephemeris and the plug-in tests both send
    // it.
    std::string file;
};

}  // namespace

// Each refusal of a body, in the order the checks run, with its text.
TEST(GnssBodies, AreRefusedWithTheFirstFailingCheck) {
    struct Case {
        const char* body;
        const char* reason;  // empty: valid
    };
    // Having both keys is refused even when both lists are empty, while one empty list is valid.
    // An element that is not an object, such as 7, counts as one without an Index. The second
    // {"Index":1} also lacks its Filepath, but the duplicate is reported first. A path is only
    // checked for being a string here; whether the file exists is found out later.
    const Case cases[] = {
        {R"({"Filepaths":[],"FilepathsByIndex":[]})",
         "Specifying both \"Filepaths\" and \"FilepathsByIndex\" is prohibited"},
        {R"({"Filepaths":"a"})", "\"Filepaths\" must be an array"},
        {R"({"Filepaths":["a",5]})", "Invalid filepath"},
        {R"({"Filepaths":[]})", ""},
        {R"({"FilepathsByIndex":{}})", "\"FilepathsByIndex\" must be an array"},
        {R"({"FilepathsByIndex":[7]})", "Mandatory \"Index\" field is missing"},
        {R"({"FilepathsByIndex":[{"Index":"1","Filepath":"a"}]})",
         "\"Index\" field is invalid type (should be number)"},
        {R"({"FilepathsByIndex":[{"Index":1,"Filepath":"a"},{"Index":1}]})",
         "The same value in \"Index\" fields more than once"},
        // Both name slot 1.
        {R"({"FilepathsByIndex":[{"Index":1,"Filepath":"a"},{"Index":1.5,"Filepath":"b"}]})",
         "The same value in \"Index\" fields more than once"},
        {R"({"FilepathsByIndex":[{"Index":1}]})", "Mandatory \"Filepath\" field is missing"},
        {R"({"FilepathsByIndex":[{"Index":1,"Filepath":[]}]})",
         "\"Filepath\" field is invalid type (should be string)"},
        {R"({"FilepathsByIndex":[{"Index":3,"Filepath":"a"}]})", ""},
        {R"({})", "Either \"Filepaths\" or \"FilepathsByIndex\" field must be specified"},
        {R"("text")", "Either \"Filepaths\" or \"FilepathsByIndex\" field must be specified"},
    };
    for (const Case& c : cases) {
        std::string error;
        // This takes the parsed body alone, so the checks need neither a server nor a device.
        const Response answer = GNSS::validateParameters(Json::parse(c.body, error));
        // An empty reason begins with the terminating zero, which makes the row expect OK.
        EXPECT_EQ(*c.reason ? BAD_REQUEST : OK, answer.status()) << c.body;
        EXPECT_EQ(c.reason, answer.errorText()) << c.body;
    }
}

// The body is checked before the legacy test; paths and files after it.
TEST_F(UploadsTest, EphemerisChecksInOrder) {
    fs::create_directories(mDir / "tmp" / "folder");
    const std::string fifo = (mDir / "tmp" / "fifo").string();
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here,
    // so a node that opened it would hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Valid, but names no file, so a row with this body is decided by its path, the legacy test or
    // the device.
    const std::string ok = R"({"Filepaths":[]})";
    struct Case {
        const char* uri;
        std::string body;
        Status status;
        std::string reason;
    };
    // LEG1 shows the order: the body "{}" is refused for its fields, and only a valid body gets as
    // far as the legacy answer. The resource name is matched in any case, as "ephemerisdata" gets
    // through to the device. An empty list goes on to ask for the data format, while a list with a
    // file ends at the upload; the two differ in their text.
    const Case cases[] = {
        {"kelvor://KDX/GNSS", ok, NOT_FOUND, "invalid serial path parameter"},
        {"kelvor://KDX/GNSS/EphemerisData", ok, NOT_FOUND, "invalid serial path parameter"},
        {"kelvor://KDX/GNSS/US%3F1/EphemerisData", ok, NOT_FOUND, "invalid serial path parameter"},
        {"kelvor://KDX/GNSS/LEG1/EphemerisData", "{}", BAD_REQUEST,
         "Either \"Filepaths\" or \"FilepathsByIndex\" field must be specified"},
        {"kelvor://KDX/GNSS/LEG1/EphemerisData", ok, NOT_FOUND, "Legacy resource missing"},
        {"kelvor://KDX/GNSS/USB1", ok, NOT_FOUND, "invalid resource"},
        {"kelvor://KDX/GNSS/USB1/EphemerisData/x", ok, NOT_FOUND, "invalid resource"},
        {"kelvor://KDX/GNSS/USB1/ephemerisdata", ok, INTERNAL_SERVER_ERROR,
         "Failed to get ephemeris data format, received INTERNAL_SERVER_ERROR from device"},
        {"kelvor://KDX/GNSS/USB1/EphemerisData", R"({"Filepaths":[")" + file + R"("]})",
         INTERNAL_SERVER_ERROR,
         "Failed to upload ephemeris data, received INTERNAL_SERVER_ERROR from device"},
    };
    for (const Case& c : cases) {
        const Answer answer = request(PUT, c.uri, c.body);
        EXPECT_EQ(c.status, answer.status) << c.uri << " " << c.body;
        EXPECT_EQ(c.reason, answer.reason) << c.uri << " " << c.body;
    }
    // Nothing but a regular file that reads whole is sent; a pipe is not even opened.
    for (const std::string& path :
         {(mDir / "tmp" / "gone").string(), (mDir / "tmp" / "folder").string(), fifo,
          std::string("/dev/zero"), std::string()}) {
        // /dev/zero opens and never ends, so reading it whole would not finish. The empty path
        // gets the same text as the others, with nothing between the quotes.
        const Answer answer = request(
            PUT, "kelvor://KDX/GNSS/USB1/EphemerisData",
            Json(Json::object{{"FilepathsByIndex",
                               Json::array{Json::object{{"Index", 2}, {"Filepath", path}}}}})
                .dump());
        // A device request would have given 500 here, so a 400 shows that the file was turned down
        // first.
        EXPECT_EQ(BAD_REQUEST, answer.status) << path;
        EXPECT_EQ("Cannot open file in \"" + path + "\"", answer.reason);
    }
    // The body is valid and the path is the one PUT accepts, so the method alone decides.
    for (CallType method : {GET, POST, DEL}) {
        EXPECT_EQ(NOT_IMPLEMENTED,
                  request(method, "kelvor://KDX/GNSS/USB1/EphemerisData", ok).status);
    }
}

// A file past the byte list's 24-bit length is refused by its size, before it is read.
TEST_F(UploadsTest, AnEphemerisFileOverTheUploadBoundIsRefusedUnread) {
    const std::string huge = (mDir / "tmp" / "huge.bin").string();
    const std::string edge = (mDir / "tmp" / "edge.bin").string();
    // Resizing needs a file that exists, so both are created empty first.
    std::ofstream(huge, std::ios::binary).close();
    std::ofstream(edge, std::ios::binary).close();
    // Sparse: no disk space is taken.
    fs::resize_file(huge, 16u * 1024 * 1024);
    // 16 * 1024 * 1024 is 16777216, one more than 24 bits can hold. The edge file has 16777215
    // bytes, the largest length that still fits.
    fs::resize_file(edge, 16u * 1024 * 1024 - 1);
    const struct {
        std::string path;
        Status status;
        std::string reason;
    } cases[] = {
        {huge, REQUEST_TOO_LARGE, "File in \"" + huge + "\" is too large"},
        // At the bound it goes to the watch, which here is not there.
        {edge, INTERNAL_SERVER_ERROR,
         "Failed to upload ephemeris data, received INTERNAL_SERVER_ERROR from device"},
    };
    for (const auto& c : cases) {
        const Answer answer = request(PUT, "kelvor://KDX/GNSS/USB1/EphemerisData",
                                      R"({"Filepaths":[")" + c.path + R"("]})");
        EXPECT_EQ(c.status, answer.status) << c.path;
        EXPECT_EQ(c.reason, answer.reason);
    }
}

TEST_F(UploadsTest, PluginChecksInOrder) {
    fs::create_directories(mDir / "tmp" / "folder");
    // A member without its braces, so that the rows can join it with others into one body.
    const std::string there = R"("TargetLocation":"plugins")";
    struct Case {
        CallType method;
        const char* uri;
        std::string body;
        Status status;
        std::string reason;
        const char* text;  // the body of the answer, or null
    };
    // Path and legacy checks come before the body: most of these rows send "{}", which would be
    // refused as well. This differs from the ephemeris node, which checks the body before the
    // legacy test. Without a TargetLocation the upload first asks the device for InstallAid; with
    // one it goes straight to sending. A Filepaths entry that is not a string is treated as an
    // empty path, and the failure text names only the file, 'eph.bin', not its folder.
    const Case cases[] = {
        {PUT, "kelvor://KDX/Plugin/files", "{}", NOT_FOUND, "Invalid serial path parameter",
         nullptr},
        {DEL, "kelvor://KDX/Plugin/FILES", "{}", NOT_FOUND, "Invalid serial path parameter",
         nullptr},
        {PUT, "kelvor://KDX/Plugin/USB%2F1/files", "{}", NOT_FOUND, "Invalid resource", nullptr},
        {PUT, "kelvor://KDX/Plugin/US%3F1/files", "{}", NOT_FOUND, "Invalid serial path parameter",
         nullptr},
        {PUT, "kelvor://KDX/Plugin/LEG1/files", "{}", BAD_REQUEST, "Legacy devices not supported",
         nullptr},
        {DEL, "kelvor://KDX/Plugin/LEG1/files", "{}", BAD_REQUEST, "Legacy devices not supported",
         nullptr},
        {PUT, "kelvor://KDX/Plugin/USB1", "{}", NOT_FOUND, "Invalid resource", nullptr},
        {DEL, "kelvor://KDX/Plugin/USB1/files/x", "{}", NOT_FOUND, "Invalid resource", nullptr},
        {PUT, "kelvor://KDX/Plugin/USB1/Files", "{" + there + R"(,"Filepaths":[]})", BAD_REQUEST,
         "", "No filepaths specified"},
        {PUT, "kelvor://KDX/Plugin/USB1/files", "{" + there + "}", BAD_REQUEST, "",
         "No filepaths specified"},
        {PUT, "kelvor://KDX/Plugin/USB1/files",
         "{" + there + R"(,"Filepaths":[")" + (mDir / "tmp" / "folder").string() + R"("]})",
         BAD_REQUEST, "Cannot open file in \"" + (mDir / "tmp" / "folder").string() + "\"",
         nullptr},
        {PUT, "kelvor://KDX/Plugin/USB1/files", "{" + there + R"(,"Filepaths":[7]})", BAD_REQUEST,
         "Cannot open file in \"\"", nullptr},
        {PUT, "kelvor://KDX/Plugin/USB1/files", R"({"Filepaths":[")" + file + R"("]})",
         INTERNAL_SERVER_ERROR,
         "Failed to get InstallAid, received INTERNAL_SERVER_ERROR from device", nullptr},
        {PUT, "kelvor://KDX/Plugin/USB1/files",
         "{" + there + R"(,"Filepaths":[")" + file + R"("]})", INTERNAL_SERVER_ERROR,
         "Failed to upload file 'eph.bin' to 'plugins', received INTERNAL_SERVER_ERROR from device",
         nullptr},
        {DEL, "kelvor://KDX/Plugin/USB1/files", "{" + there + "}", BAD_REQUEST, "",
         "No filenames specified"},
        {DEL, "kelvor://KDX/Plugin/USB1/files", R"({"Filenames":{}})", BAD_REQUEST, "",
         "No filenames specified"},
        // Names stay files in the location, checked before anything is deleted.
        {DEL, "kelvor://KDX/Plugin/USB1/files", R"({"Filenames":["a.bin","../system.bin"]})",
         BAD_REQUEST, "Invalid filename", nullptr},
        {DEL, "kelvor://KDX/Plugin/USB1/files", R"({"Filenames":["a.bin",".."]})", BAD_REQUEST,
         "Invalid filename", nullptr},
        {DEL, "kelvor://KDX/Plugin/USB1/files", R"({"Filenames":[null]})", BAD_REQUEST,
         "Invalid filename", nullptr},
        {DEL, "kelvor://KDX/Plugin/USB1/files", "{" + there + R"(,"Filenames":["a.bin"]})",
         INTERNAL_SERVER_ERROR,
         "Failed to delete file 'a.bin' from 'plugins', received INTERNAL_SERVER_ERROR from device",
         nullptr},
        {GET, "kelvor://KDX/Plugin/USB1/files", "{}", NOT_IMPLEMENTED, "", nullptr},
    };
    for (const Case& c : cases) {
        // Rows without a text go through the server and are checked by their reason; the others
        // have an empty reason and carry the message in the body.
        if (c.text == nullptr) {
            const Answer answer = request(c.method, c.uri, c.body);
            EXPECT_EQ(c.status, answer.status) << c.uri << " " << c.body;
            EXPECT_EQ(c.reason, answer.reason) << c.uri << " " << c.body;
            continue;
        }
        // A text body is what the front end hands to its client as it stands.
        Header header;
        header.mUri = c.uri;
        std::string error;
        const Json body = Json::parse(c.body, error);
        // The node is called directly, past the server, with a header that holds only the URI. The
        // rows with a text use PUT or DEL, so two branches are enough.
        const Response answer =
            c.method == PUT ? server->plugin->put(header, body) : server->plugin->del(header, body);
        EXPECT_EQ(c.status, answer.status()) << c.uri << " " << c.body;
        EXPECT_EQ(c.text, answer.message()) << c.uri << " " << c.body;
    }
}

// A named location tells no free space: the upload's own bound holds, on all its files
// together, before any of them is read.
TEST_F(UploadsTest, APluginUploadOverItsBoundIsRefusedUnread) {
    // Creates an empty file and stretches it without writing any data, so even a size of gigabytes
    // costs neither time nor disk space where the file system supports holes.
    const auto sparse = [this](const char* name, std::uintmax_t size) {
        const std::string path = (mDir / "tmp" / name).string();
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
        return path;
    };
    // 5 GiB does not fit in 32 bits, so the shift is done on a 64-bit value, and a size cut down
    // to 32 bits on the way would come out as only 1 GiB.
    const std::string huge = sparse("huge.bin", 5ull << 30);
    // Each of the two files is 40 MiB and passes alone, as the last row shows. Together they make
    // 80 MiB and go over the bound, and the refusal names the second, the one that takes the sum
    // past it.
    const std::string first = sparse("first.bin", 40u << 20);
    const std::string second = sparse("second.bin", 40u << 20);
    const struct {
        // Goes between the outer quotes of the list below, so two paths are joined by a quote, a
        // comma and a quote to make two elements.
        std::string paths;
        Status status;
        std::string reason;
    } cases[] = {
        {huge, REQUEST_TOO_LARGE, "File in \"" + huge + "\" is too large"},
        {first + R"(",")" + second, REQUEST_TOO_LARGE, "File in \"" + second + "\" is too large"},
        // Within the bound it goes to the watch, which here is not there.
        {first, INTERNAL_SERVER_ERROR,
         "Failed to upload file 'first.bin' to 'plugins', received INTERNAL_SERVER_ERROR from "
         "device"},
    };
    for (const auto& c : cases) {
        const Answer answer =
            request(PUT, "kelvor://KDX/Plugin/USB1/files",
                    R"({"TargetLocation":"plugins","Filepaths":[")" + c.paths + R"("]})");
        // The refused rows expect REQUEST_TOO_LARGE and not the device's 500; for the pair this
        // means the first file was not sent before the second was measured.
        EXPECT_EQ(c.status, answer.status) << c.paths;
        EXPECT_EQ(c.reason, answer.reason);
    }
}

// An empty location gives the bare name with no slash in front, and a location that already ends
// in a slash does not get a second.
TEST(PluginPaths, TheLocationIsJoinedWithOneSlash) {
    EXPECT_EQ("a.bin", Plugin::inDevice("", "a.bin"));
    EXPECT_EQ("plugins/a.bin", Plugin::inDevice("plugins", "a.bin"));
    EXPECT_EQ("plugins/a.bin", Plugin::inDevice("plugins/", "a.bin"));
}
