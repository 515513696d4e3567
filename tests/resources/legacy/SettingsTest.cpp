/*
 * Runs the Settings node's GET and PUT handlers against fake devices whose settings live in
 * memory. A watch's settings pass through as JSON in the message itself, while a dive computer's
 * go through an XML file named in the request body. The fixture places the node under a parent,
 * and its get and put helpers build the header and call the handler. Tests then compare the answer
 * with what the fakes recorded: trees saved, restarts counted, files left in the scratch folder.
 * The later tests cover files that must be refused before anything reaches the device.
 */
#include "resources/legacy/Settings.h"

#include "RoutesFakes.h"
#include "core/kdx/ServerNode.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "platform/json/JsonText.h"
#include "support/DeepXml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// Returns an empty string for a file that cannot be opened, so a missing file and an empty one
// look alike here.
std::string readText(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A watch whose JSON settings live in memory.
class SettingsWatch : public legacytest::FakeWatch {
public:
    using FakeWatch::FakeWatch;
    using TarnDevice::loadSettings;
    using TarnDevice::saveSettings;
    // Overriding this overload alone would hide the base class's others, which is why they are
    // brought back in with using declarations.
    DeviceResult loadSettings(sjson::Object& settings) override {
        if (mResult != DEVICE_RESULT_OK) return static_cast<DeviceResult>(mResult);
        settings = mSettings;
        return DEVICE_RESULT_OK;
    }
    // With a failing result set, the stored settings stay as they were.
    DeviceResult saveSettings(const sjson::Object& settings) override {
        if (mResult != DEVICE_RESULT_OK) return static_cast<DeviceResult>(mResult);
        mSettings = settings;
        return DEVICE_RESULT_OK;
    }
    sjson::Object mSettings;
    // One result serves loads and saves alike. It is an int, so that a test can also set a number
    // such as 42.
    int mResult = DEVICE_RESULT_OK;
};

// A dive computer whose settings tree lives in memory and which counts its restarts.
class SettingsComputer : public TamarDevice {
public:
    SettingsComputer() : TamarDevice(identity(), nullptr) {}
    DeviceResult loadSettings(ptree& settings) override {
        if (mLoadResult != DEVICE_RESULT_OK) return static_cast<DeviceResult>(mLoadResult);
        settings = mSettings;
        return DEVICE_RESULT_OK;
    }
    // Every tree is kept in order, so tests can check how often the device was written as well as
    // what it got.
    DeviceResult saveSettings(const ptree& settings) override {
        mSaved.push_back(settings);
        return DEVICE_RESULT_OK;
    }
    // The restart is counted even when it is set to fail, so mRestarts counts attempts.
    DeviceResult restart() override {
        ++mRestarts;
        return static_cast<DeviceResult>(mRestartResult);
    }

    ptree mSettings;
    std::vector<ptree> mSaved;
    int mLoadResult = DEVICE_RESULT_OK;
    int mRestartResult = DEVICE_RESULT_OK;
    int mRestarts = 0;

private:
    static NspExtendedDeviceInfo identity() {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, "Velar", 5);
        std::memcpy(info.serial, "D1", 2);
        return info;
    }
};

class FakeDevices : public Vellum::DeviceServiceBase {
public:
    // An unknown serial gives a null pointer, which stands for a device that is not connected.
    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override {
        const auto found = mDevices.find(serial);
        return found == mDevices.end() ? nullptr : found->second;
    }
    std::map<std::string, std::shared_ptr<EndDevice>> mDevices;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-settings-%%%%%%%%");
        fs::create_directories(mDir);
        mService->mDevices = {{"W1", mWatch}, {"", mWatch}, {"D1", mComputer}};
        // The tree holds only elements under kfl and no namespace attributes, so any that turn up
        // in a written file were added on the way.
        mComputer->mSettings.put("kfl.DeviceSettings.Units.Depth", "m");
        mComputer->mSettings.put("kfl.DeviceSettings.Name", "Deep one");
        // The fixture keeps the parent in a member, so it lives as long as the node does. Its name
        // matches the KDX part of the URIs the helpers build.
        mParent = std::make_shared<ServerNode<JsonBody>>("KDX", nullptr);
        mNode = std::make_shared<Settings>(nullptr, mService);
        mParent->createChild(mNode);
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    Response get(const std::string& path, const ltjson::Json& body = ltjson::Json()) {
        Header header;
        header.mUri = "kelvor://KDX/Settings" + path;
        return mNode->get(header, body);
    }
    Response put(const std::string& path, const ltjson::Json& body) {
        Header header;
        header.mUri = "kelvor://KDX/Settings" + path;
        return mNode->put(header, body);
    }
    // Builds the body for the file-based exchange, where the serial travels in the body instead of
    // the URI.
    static ltjson::Json fileBody(const std::string& serial, const std::string& uri) {
        return ltjson::Json::object{{"Serial", serial}, {"SettingsFileURI", uri}};
    }
    // The text is compared whole, and a mismatch does not stop the test, so one run can report
    // several wrong refusals.
    static void expectRefused(const Response& answer, Status status, const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    fs::path mDir;
    std::shared_ptr<SettingsWatch> mWatch = std::make_shared<SettingsWatch>("W1");
    std::shared_ptr<SettingsComputer> mComputer = std::make_shared<SettingsComputer>();
    std::shared_ptr<FakeDevices> mService = std::make_shared<FakeDevices>();
    std::shared_ptr<ServerNode<JsonBody>> mParent;
    std::shared_ptr<Settings> mNode;
};

TEST_F(SettingsTest, AWatchsSettingsTravelAsJson) {
    std::string error;
    const ltjson::Json settings =
        ltjson::Json::parse(R"({"Units":{"System":1},"Name":"Tuuli \u00e4"})", error);
    EXPECT_EQ(put("/W1", settings).status(), OK);
    const Response read = get("/W1");
    EXPECT_EQ(read.status(), OK) << read.errorText();
    EXPECT_EQ(read.message(), "{\"Name\":\"Tuuli \xC3\xA4\",\"Units\":{\"System\":1}}");
    // Without a serial and a file the service's current device is meant.
    EXPECT_EQ(get("").message(), read.message());

    // Settings have to be a JSON object. Only the fixed start of the message is compared for an
    // array, leaving the detail after it open.
    const Response array = put("/W1", ltjson::Json::array{1, 2});
    EXPECT_EQ(array.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(array.errorText().rfind("Unexpected error: ", 0), 0u) << array.errorText();
    // D1 is connected but does not offer its settings as JSON, and X9 does not exist; both are
    // answered alike.
    for (const char* path : {"/D1", "/X9"}) {
        expectRefused(get(path), NOT_FOUND, "Device not supported or not connected");
        expectRefused(put(path, settings), NOT_FOUND, "Device not supported or not connected");
    }
    mWatch->mResult = DEVICE_RESULT_ERROR_TIMEOUT;
    expectRefused(get("/W1"), REQUEST_TIMEOUT,
                  "Failed to load settings from device: DEVICE_RESULT_ERROR_TIMEOUT");
    // A number set directly instead of a named result checks the fallback: the status is the
    // general server error and the text is whatever getResultStr makes of it.
    mWatch->mResult = 42;
    expectRefused(put("/W1", settings), INTERNAL_SERVER_ERROR,
                  "Failed to save settings to device: " + EndDevice::getResultStr(42));
}

TEST_F(SettingsTest, ADiveComputersSettingsAreWrittenAsKflXmlAndReadBack) {
    const fs::path file = mDir / "set.xml";
    ASSERT_EQ(get("", fileBody("D1", "file://" + file.string())).status(), OK);
    const std::string text = readText(file);
    // Calling rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << text;
    EXPECT_NE(text.find("<kfl xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                        "xmlns=\"urn:kelvor:schemas:kfl\">"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\t<DeviceSettings>\n\t\t<Units>"), std::string::npos) << text;
    // Nothing but the written file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(mDir), fs::directory_iterator()), 1);

    ASSERT_EQ(put("", fileBody("D1", file.string())).status(), OK);
    ASSERT_EQ(mComputer->mSaved.size(), 1u);
    // The values come back under the same paths SetUp gave them, so the added namespace attributes
    // and the indentation did not disturb the tree.
    EXPECT_EQ(mComputer->mSaved[0].get<std::string>("kfl.DeviceSettings.Name"), "Deep one");
    EXPECT_EQ(mComputer->mSaved[0].get<std::string>("kfl.DeviceSettings.Units.Depth"), "m");
    // A successful save is followed by one restart of the device.
    EXPECT_EQ(mComputer->mRestarts, 1);

    // A refused restart answers its own result; the settings were written all the same.
    mComputer->mRestartResult = DEVICE_RESULT_DEVICE_LOST;
    expectRefused(put("", fileBody("D1", file.string())), BAD_GATEWAY,
                  "Failed to restart device: DEVICE_RESULT_DEVICE_LOST");
    // The count rose although the request failed, which shows that the save came before the
    // restart and is not undone.
    EXPECT_EQ(mComputer->mSaved.size(), 2u);
}

TEST_F(SettingsTest, AFailedReadLeavesTheFileAsItWas) {
    const fs::path file = mDir / "set.xml";
    std::ofstream(file.string()) << "kept";
    mComputer->mLoadResult = DEVICE_RESULT_NOT_VALID_DATA;
    // The old content survives a failed load, so the target may be replaced only once the settings
    // are in hand. The folder count below also rules out a leftover temporary file.
    expectRefused(get("", fileBody("D1", file.string())), INTERNAL_SERVER_ERROR,
                  "Failed to load settings from device: DEVICE_RESULT_NOT_VALID_DATA");
    EXPECT_EQ(readText(file), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(mDir), fs::directory_iterator()), 1);

    // Relative paths and folders are no files to write.
    mComputer->mLoadResult = DEVICE_RESULT_OK;
    // Loading works again at this point, so the refusal can come only from the path. The text
    // repeats the path as it was given.
    expectRefused(get("", fileBody("D1", "set.xml")), BAD_REQUEST,
                  "Failed to open file set.xml for writing");
    expectRefused(get("", fileBody("D1", mDir.string())), BAD_REQUEST,
                  "Failed to open file " + mDir.string() + " for writing");
}

TEST_F(SettingsTest, FilesAndDevicesThatAreRefused) {
    const fs::path file = mDir / "set.xml";
    // W1 is connected, yet its settings cannot go to a file. The check after it makes sure that no
    // empty file was created on the way to the refusal.
    expectRefused(get("", fileBody("W1", file.string())), BAD_REQUEST,
                  "Device W1 is not Velar device");
    EXPECT_FALSE(fs::exists(file));
    expectRefused(get("", fileBody("X9", file.string())), NOT_FOUND, "Serial X9 not found");
    expectRefused(put("", fileBody("X9", file.string())), NOT_FOUND, "Serial X9 not found");

    struct Case {
        const char* xml;
        const char* text;
    };
    // The first has the right root but no known child, the second a settings element that is not
    // the root. Neither counts as settings.
    const Case cases[] = {
        {"<kfl><Other/></kfl>", "XML does not have settings"},
        {"<root><settings/></root>", "XML does not have settings"},
    };
    for (const Case& c : cases) {
        std::ofstream(file.string(), std::ios::trunc) << c.xml;
        expectRefused(put("", fileBody("D1", file.string())), BAD_REQUEST, c.text);
    }
    // Either root will do: settings by itself, or kfl with a child the node knows, and Plans is
    // enough without DeviceSettings.
    for (const char* accepted : {"<settings><A>1</A></settings>", "<kfl><Plans/></kfl>"}) {
        std::ofstream(file.string(), std::ios::trunc) << accepted;
        EXPECT_EQ(put("", fileBody("D1", file.string())).status(), OK) << accepted;
    }
    EXPECT_EQ(mComputer->mSaved.size(), 2u);

    // A file of the bound itself is read.
    const std::string close = "</settings>";
    std::string atBound = "<settings><A>1</A>";
    // Padding with spaces up to the bound less the closing tag makes the finished file exactly
    // kMaxSettingsFileSize bytes long and still well formed.
    atBound.resize(Settings::kMaxSettingsFileSize - close.size(), ' ');
    std::ofstream(file.string(), std::ios::trunc | std::ios::binary) << atBound + close;
    ASSERT_EQ(fs::file_size(file), Settings::kMaxSettingsFileSize);
    EXPECT_EQ(put("", fileBody("D1", file.string())).status(), OK);
    ASSERT_EQ(mComputer->mSaved.size(), 3u);
    EXPECT_EQ(mComputer->mSaved[2].get<std::string>("settings.A"), "1");

    // The reader names the file, as when it opened the file itself.
    std::ofstream(file.string(), std::ios::trunc) << "<kfl><DeviceSettings>";
    // The start of the text is fixed, down to the "(1)" for the line of the error. What follows is
    // the parser's own wording and is not compared.
    const Response broken = put("", fileBody("D1", file.string()));
    EXPECT_EQ(broken.status(), BAD_REQUEST);
    EXPECT_EQ(broken.errorText().rfind("Failed to read XML file: " + file.string() + "(1): ", 0),
              0u)
        << broken.errorText();

    // What is no regular file within the bound is refused at once, unread: a pipe without a
    // writer would block for good, a huge sparse file costs nothing.
    const std::string fifo = (mDir / "fifo.xml").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string huge = (mDir / "huge.xml").string();
    std::ofstream(huge).close();
    // At 5 GiB the size needs more than 32 bits, so a truncated size would not pass unnoticed: it
    // would read as 1 GiB.
    fs::resize_file(huge, 5ull << 30);
    const std::string over = (mDir / "over.xml").string();
    std::ofstream(over).close();
    fs::resize_file(over, Settings::kMaxSettingsFileSize + 1);
    const std::string missing = (mDir / "missing.xml").string();
    const auto notRegular = [](const std::string& path) {
        return "Failed to read XML file: " + path + ": not a regular file";
    };
    struct Refusal {
        std::string uri;
        Status status;
        std::string text;
    };
    const Refusal refusals[] = {
        {mDir.string(), BAD_REQUEST, notRegular(mDir.string())},
        {"/dev/zero", BAD_REQUEST, notRegular("/dev/zero")},
        {fifo, BAD_REQUEST, notRegular(fifo)},
        {"file://" + fifo, BAD_REQUEST, notRegular(fifo)},
        {missing, BAD_REQUEST, notRegular(missing)},
        {huge, REQUEST_TOO_LARGE, "File in \"" + huge + "\" is too large"},
        {"file://" + over, REQUEST_TOO_LARGE, "File in \"" + over + "\" is too large"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.uri);
        expectRefused(put("", fileBody("D1", r.uri)), r.status, r.text);
    }
    // Three saves and three restarts come from the two accepted roots and the file at the bound;
    // none of the refusals added to them.
    EXPECT_EQ(mComputer->mSaved.size(), 3u);
    EXPECT_EQ(mComputer->mRestarts, 3);
}

// A file nested to the bound is read. Deeper, however it hides its tags, it is refused as a file
// the reader cannot read, before the recursive reader sees it, and nothing reaches the device.
TEST_F(SettingsTest, AFileNestedPastItsBoundIsRefusedUnparsed) {
    const fs::path file = mDir / "deep.xml";
    const std::string head = "<settings>", tail = "</settings>";
    const auto write = [&](const std::string& xml) {
        std::ofstream(file.string(), std::ios::trunc | std::ios::binary) << xml;
    };
    // The settings element in head is a level itself, so one less than the bound of nested
    // elements reaches it exactly.
    write(testsupport::deepXml("<a>", Settings::kMaxSettingsDepth - 1, true, head, tail));
    ASSERT_EQ(put("", fileBody("D1", file.string())).status(), OK);

    struct Case {
        std::string name;
        std::string xml;
    };
    // With as many nested elements as the bound, the settings element around them makes one level
    // too many. The unclosed case shows that depth is refused without any closing tags to match.
    std::vector<Case> cases = {
        {"a level past",
         testsupport::deepXml("<a>", Settings::kMaxSettingsDepth, true, head, tail)},
        {"unclosed", testsupport::deepXml("<a>", 74516, false, head)},
    };
    for (const auto& opener : testsupport::kDeepOpeners) {
        // 50,000 levels, or as many as the file's size bound holds with their closing tags.
        const std::size_t fits = (Settings::kMaxSettingsFileSize - head.size() - tail.size()) /
                                 (std::strlen(opener.text) + std::strlen("</a>"));
        // Keeping within the size bound matters: a larger file would be refused for its size, and
        // the case would say nothing about depth. An opener of three characters costs seven bytes
        // a level with its closing tag.
        const std::size_t levels = std::min<std::size_t>(50000, fits);
        cases.push_back({opener.name + std::string(" x") + std::to_string(levels),
                         testsupport::deepXml(opener.text, levels, true, head, tail)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.xml);
        const Response answer = put("", fileBody("D1", file.string()));
        // The status is the one for an unreadable file, not the one for a file that is too large,
        // which confirms that the size check let it through.
        EXPECT_EQ(answer.status(), BAD_REQUEST);
        EXPECT_EQ(answer.errorText().rfind("Failed to read XML file: " + file.string(), 0), 0u)
            << answer.errorText();
    }
    // The single save and restart belong to the file at the bound written first.
    EXPECT_EQ(mComputer->mSaved.size(), 1u);
    EXPECT_EQ(mComputer->mRestarts, 1);
}

}  // namespace
}  // namespace KDX
