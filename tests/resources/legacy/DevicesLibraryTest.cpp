/*
 * Sends requests to a DevicesLibrary node below a bare root and checks both the answers and what
 * the process-wide LogLibrary then holds. The fixture points that library at a new folder for each
 * test, and some tests load the folder a second time to see what reached the disk. Covered are
 * merging and removal of records, requests without a usable serial, field names and values that
 * XML cannot carry, and the record a connected Device sends on its own.
 */
#include "resources/legacy/DevicesLibrary.h"

#include "core/common/Json.h"
#include "core/kdx/Node.h"
#include "core/kdx/TaskManager.h"
#include "legacy/logs/LogLibrary.h"
#include "resources/devices/Device.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// A parse error fails the test but does not stop it, so the caller goes on with whatever value the
// parser returned.
ltjson::Json parse(const std::string& text) {
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

class DevicesLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-devices-library-%%%%%%%%");
        fs::create_directories(mDir);
        // The library is one instance shared by the whole process; loading an empty folder is what
        // clears the records of the test before.
        library()->load(mDir);
        mRoot = std::make_shared<Node>();
        mNode = std::make_shared<DevicesLibrary>(nullptr);
        // The node has to hang below mRoot because a Device is handed only the root and reaches
        // the library from there.
        mRoot->createChild(mNode);
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    static Vellum::LogLibrary* library() { return Vellum::LogLibrary::appInstance(); }

    // The path is appended to the node's own name: "/A" addresses one record and "" the whole
    // list. The request goes straight to the node, so no server has to run.
    Response call(CallType type, const std::string& path, const std::string& body = "{}") {
        Header header;
        header.mUri = "kelvor://DevicesLibrary" + path;
        return mNode->forward(type, header, JsonPTreeBody::convert(body).second);
    }
    // A status other than OK is reported with its error text, and the message is parsed all the
    // same.
    ltjson::Json read(const std::string& path) {
        const Response answer = call(GET, path);
        EXPECT_EQ(answer.status(), OK) << answer.errorText();
        return parse(answer.message());
    }
    static void expectRefused(const Response& answer, Status status, const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    fs::path mDir;
    std::shared_ptr<Node> mRoot;
    std::shared_ptr<DevicesLibrary> mNode;
};

TEST_F(DevicesLibraryTest, RecordsAreAddedMergedListedAndRemoved) {
    EXPECT_EQ(read(""), ltjson::Json(ltjson::Json::array{}));
    ASSERT_EQ(call(PUT, "/A", R"({"Name":"x","Count":5})").status(), OK);
    // Here the serial comes from the body; in the request before it came from the path and was
    // added to the record.
    ASSERT_EQ(call(PUT, "", R"({"Serial":"B","Model":"Velar"})").status(), OK);
    // Numbers come back as the library keeps them: as text.
    EXPECT_EQ(read("/A").map_items(),
              parse(R"({"Name":"x","Count":"5","Serial":"A"})").map_items());
    // A PUT merges: Name is replaced, Count stays although the body leaves it out, and Flags is
    // added. Repeating the serial in the body is fine as long as it equals the one in the path.
    EXPECT_EQ(call(PUT, "/A", R"({"Serial":"A","Name":"y","Flags":{"On":true}})").status(), OK);
    EXPECT_EQ(read("/A").map_items(),
              parse(R"({"Name":"y","Count":"5","Serial":"A","Flags":{"On":"true"}})").map_items());
    // The serial may come in the body of a GET too.
    EXPECT_EQ(call(GET, "", R"({"Serial":"B"})").message(), read("/B").dump());

    // The list leaves the logs out; one record keeps them.
    ptree logs;
    // The logs go in through the library itself, because a PUT to the node does not take them.
    logs.put("Serial", "C");
    logs.put("Logs.Log.Time", "2021-03-04T05:06:07");
    ASSERT_TRUE(library()->updateOrAddDevice(logs));
    const ltjson::Json all = read("");
    // Fatal on purpose, since the next check indexes the third element.
    ASSERT_EQ(all.array_items().size(), 3u);
    EXPECT_EQ(all[2], parse(R"({"Serial":"C"})"));
    EXPECT_EQ(read("/C")["Logs"]["Log"]["Time"].string_value(), "2021-03-04T05:06:07");

    EXPECT_EQ(call(DEL, "/B").status(), OK);
    EXPECT_FALSE(library()->hasDevice("B"));
    // The refusals of DEL and GET differ in the case of their first letter, and the comparison is
    // exact.
    expectRefused(call(DEL, "/B"), NOT_FOUND, "serial not found");
    expectRefused(call(GET, "/B"), NOT_FOUND, "Serial not found");
    EXPECT_EQ(read("").array_items().size(), 2u);
}

TEST_F(DevicesLibraryTest, RequestsThatNameNoRecord) {
    expectRefused(call(PUT, "/A", R"({"Serial":"B"})"), BAD_REQUEST, "Not matching serials");
    expectRefused(call(PUT, "", R"({"Name":"x"})"), BAD_REQUEST, "missing serial");
    // Unlike GET and PUT, DEL takes the serial from the path only, so one in the body does not
    // count.
    expectRefused(call(DEL, "", R"({"Serial":"A"})"), BAD_REQUEST, "missing serial");
    // A path with a second segment is refused for all three types, even though the body carries a
    // valid serial.
    for (const CallType type : {GET, PUT, DEL}) {
        expectRefused(call(type, "/A/x", R"({"Serial":"A"})"), NOT_FOUND,
                      "specified path not available");
    }
    expectRefused(call(POST, "/A"), NOT_IMPLEMENTED, "");
    // None of the refused calls may leave a record behind, the mismatched PUT to "/A" included.
    EXPECT_TRUE(library()->getDevices().empty());
}

TEST_F(DevicesLibraryTest, FilesTheLibraryReadsAndKeysThatAreNoElementNamesAreNotTaken) {
    ASSERT_TRUE(library()->updateOrAddDevice([] {
        ptree record;
        record.put("Serial", "A");
        record.put("Logs.Log.Time", "T1");
        return record;
    }()));
    const std::string files = R"({"Name":"x","Logs":{"Log":{"Filename":"/etc/passwd"}},
        "FirmwareUpdateSavings":{"DeviceSettings":"/etc/shadow"},"Firmwares":{"Firmware":"f"},
        "Descriptors":{"SwVersion":"1.2.3","DescriptorsFilename":"/etc/hosts"}})";
    // A already exists and has logs, while N is created by this PUT; merging and creating must
    // drop the same fields. The request still succeeds and the remaining fields are stored.
    for (const char* serial : {"A", "N"}) {
        ASSERT_EQ(call(PUT, std::string("/") + serial, files).status(), OK) << serial;
        const ltjson::Json record = read(std::string("/") + serial);
        EXPECT_EQ(record["Name"].string_value(), "x");
        EXPECT_EQ(record["FirmwareUpdateSavings"].type(), ltjson::Json::NUL) << record.dump();
        EXPECT_EQ(record["Firmwares"].type(), ltjson::Json::NUL) << record.dump();
        // Descriptors is filtered by field, not dropped as a whole: the version stays and the file
        // name goes.
        EXPECT_EQ(record["Descriptors"], parse(R"({"SwVersion":"1.2.3"})")) << record.dump();
    }
    // The Logs in the request neither replaced nor erased the stored ones.
    EXPECT_EQ(read("/A")["Logs"]["Log"]["Time"].string_value(), "T1");
    EXPECT_EQ(read("/N")["Logs"].type(), ltjson::Json::NUL);

    // The names tried are one starting with a digit, one with a space, the key that property_tree
    // writes as attributes, the elements of an array, which have no names, and an empty name.
    for (const char* body :
         {R"({"1st":"x"})", R"({"a b":"x"})", R"({"Deep":{"<xmlattr>":{"k":"v"}}})",
          R"({"List":["a","b"]})", R"({"":"x"})"}) {
        expectRefused(call(PUT, "/Z", body), BAD_REQUEST, "Field names must be XML element names");
    }
    EXPECT_FALSE(library()->hasDevice("Z"));
    // What was stored loads again from the file.
    library()->load(mDir);
    EXPECT_EQ(library()->getDevices(), (std::vector<std::string>{"A", "N"}));
}

// Values become element text of library.xml: one that XML cannot hold is refused before
// anything is stored, so the file still loads and keeps every device.
TEST_F(DevicesLibraryTest, ValuesThatXmlCannotHoldAreNotTaken) {
    // Tab, carriage return and line feed are the control characters XML 1.0 allows, so this value
    // passes. The raw literal leaves the escapes to the JSON parser.
    ASSERT_EQ(call(PUT, "/A", R"({"Name":"kept","Tab":"a\tb\r\n","Text":"\u00e9\ud83d\ude00"})")
                  .status(),
              OK);
    // Refused are the other characters below U+0020 and the two noncharacters U+FFFE and U+FFFF,
    // in nested fields as well.
    for (const char* body :
         {R"({"Name":"a\u0000b"})", R"({"Name":"\u0001"})", R"({"Name":"\u001f"})",
          R"({"Deep":{"Name":"x\u0000"}})", R"({"Name":"\ufffe"})", R"({"Name":"\uffff"})"}) {
        // Each body is tried on an existing record and on a new one: the first must stay
        // unchanged, the second must not come into being.
        expectRefused(call(PUT, "/A", body), BAD_REQUEST, "Field values must be XML characters");
        expectRefused(call(PUT, "/Z", body), BAD_REQUEST, "Field values must be XML characters");
    }
    EXPECT_FALSE(library()->hasDevice("Z"));
    EXPECT_EQ(read("/A")["Name"].string_value(), "kept");
    library()->load(mDir);
    EXPECT_FALSE(fs::exists(mDir / "library.xml.bad"));
    EXPECT_EQ(read("/A")["Text"].string_value(), "\u00e9\U0001F600");
}

// A middleware device's record reaches the node through the device registry's own PUT; its
// "Descriptors" keep the descriptor file the library recorded.
TEST_F(DevicesLibraryTest, TheRegistrysRecordOfAMiddlewareDeviceIsStored) {
    // Seeds an older version next to a file name, so that the checks below can tell a merge from a
    // replacement.
    ptree stored;
    stored.put("Serial", "W7");
    stored.put("Descriptors.SwVersion", "2.0.0");
    stored.put("Descriptors.DescriptorsFilename", "descriptors-W7.xml");
    ASSERT_TRUE(library()->updateOrAddDevice(stored));
    const auto device = std::make_shared<Device>(
        "W7", nullptr, std::weak_ptr<TaskManager>(), std::weak_ptr<LT::LatticeBase>(),
        std::weak_ptr<DeviceConnector>(),
        parse(R"({"Serial":"W7","Type":"USB","DeviceInfo":{"productName":"Trail 5",)"
              R"("variant":"V","hwCompatibilityId":"C","sw":"2.1.0","Mode":5}})"));
    // Connecting makes the device send its record through mRoot; the read that follows relies on
    // the record being stored by the time this call returns.
    device->setConnected(true, mRoot);
    const ltjson::Json record = read("/W7");
    EXPECT_EQ(record["Name"].string_value(), "Trail 5");
    EXPECT_EQ(record["Model"].string_value(), "V");
    EXPECT_EQ(record["HwVersion"].string_value(), "C");
    // The version moves from 2.0.0 to 2.1.0 while the file name beside it survives, which shows
    // that the merge reaches into nested fields.
    EXPECT_EQ(record["Descriptors"]["SwVersion"].string_value(), "2.1.0");
    EXPECT_EQ(record["Descriptors"]["DescriptorsFilename"].string_value(), "descriptors-W7.xml");
    // Taken from the numeric Mode in DeviceInfo and kept as text.
    EXPECT_EQ(record["LastKnownState"].string_value(), "5");
}

}  // namespace
}  // namespace KDX
