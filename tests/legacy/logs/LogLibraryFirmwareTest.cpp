/*
 * Checks how the library keeps firmware images and the settings saved from a device around an
 * update, both as files in its directory with entries that name them. Images are listed by
 * endpoint, model, hardware and software version, and store() adds one; saved settings belong to a
 * known device's record, which device() creates. These settings are an XML copy plus binary nodes
 * kept under names of their own, and they are set aside together or not at all. Several tests
 * reload the library halfway, so that what they check has come from disk.
 */
#include "LibraryTestSupport.h"
#include "legacy/model/base/ModelTestSupport.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>

using namespace librarytest;
using modeltest::LogCapture;

namespace {

// For an address with a port, the host alone becomes the endpoint's word, here fw.example.com. It
// starts the generated image names and is the Endpoint of the entries.
const std::string kUrl = "https://fw.example.com:8443/api/v1";
// Contains a zero byte, so the image has to be passed with its length and cannot be treated as a C
// string.
const std::uint8_t kImage[] = {0x4B, 0x00, 0xFF, 0x10};

class FirmwareTest : public LibraryTest {
protected:
    // An empty uri leads to the generated .kfi name; otherwise the file is named after the last
    // part of the uri.
    bool store(const std::string& sw, const std::string& uri = "", const std::string& url = kUrl,
               const std::string& model = "Tern") {
        return lib().saveFirmware(url, model, "A", sw, kImage, sizeof kImage, uri);
    }
    // A known device whose descriptor blob is of `sw` (none when empty).
    void device(const std::string& serial, const std::string& sw) {
        ptree entry;
        entry.put("Serial", serial);
        entry.put("Model", "Tern");
        entry.put("HwVersion", "A");
        if (!sw.empty()) entry.put("Descriptors.SwVersion", sw);
        lib().updateOrAddDevice(entry);
    }
};

TEST_F(FirmwareTest, ImageNames) {
    struct Case {
        const char* uri;
        const char* name;
    };
    // The name is what follows the last slash or backslash, provided that zip occurs somewhere in
    // the text, even in a directory as in /zipped/image.bin. Tern.zip has no separator and gives
    // nothing. The name .. does come back from here; refusing it is left to the storing step,
    // which a later test covers.
    const Case uris[] = {
        {"https://h/fw/Tern_1_3_0.zip", "Tern_1_3_0.zip"}, {"https://h/fw/image.bin", ""},
        {"https://h/zipped/image.bin", "image.bin"},       {"Tern.zip", ""},
        {"https:\\\\h\\fw\\Tern.zip", "Tern.zip"},         {"https://h/zip/..", ".."},
    };
    for (const auto& c : uris) EXPECT_EQ(c.name, lib().resolveFirmwareFilename(c.uri)) << c.uri;

    EXPECT_EQ("host-Tern-A-1.2.3.kfi",
              lib().resolveLegacyFirmwareFilename("host", "Tern", "A", "1.2.3"));
    // Backslashes become slashes and a lone dot between slashes is dropped, so A/./B ends up as
    // A/B. The result can therefore contain directories.
    EXPECT_EQ("host-Te/rn-A/B-1.2.3.kfi",
              lib().resolveLegacyFirmwareFilename("host", "Te\\rn", "A/./B", "1.2.3"));
}

TEST_F(FirmwareTest, EndpointWords) {
    struct Case {
        const char* url;
        const char* word;
    };
    // The scheme is dropped, and a port ends the word together with the path behind it. Without a
    // port the path stays and loses its slashes: fw.example.com/api/v1 gives fw.example.comapiv1.
    // The same host thus has different words with and without a port.
    const Case cases[] = {
        {"https://fw.example.com:8443/api/v1", "fw.example.com"},
        {"http://fw.example.com:8443/api/v1", "fw.example.com"},
        {"https://fw.example.com/api/v1", "fw.example.comapiv1"},
        {"fw.example.com", "fw.example.com"},
        {":8443/x", "8443x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.word, lib().resolveServiceFilename(c.url)) << c.url;
}

TEST_F(FirmwareTest, StoredImagesAreFoundAfterAReload) {
    ASSERT_TRUE(store("1.3.0"));
    ASSERT_TRUE(store("1.4.0", "https://h/fw/Tern_1_4_0.zip"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kImage), sizeof kImage),
              readText(mDir / "fw.example.com-Tern-A-1.3.0.kfi"));
    lib().load(mDir);
    ptree entry;
    // Scheme, port and path differ from those used for storing, but the word for the endpoint is
    // the same, so the entry matches.
    ASSERT_TRUE(
        lib().getFirmwareInfo("http://fw.example.com:80/other", "Tern", "A", "1.4.0", entry));
    EXPECT_EQ("Tern_1_4_0.zip", entry.get("Filename", ""));
    EXPECT_EQ("fw.example.com", entry.get("Endpoint", ""));
    EXPECT_TRUE(lib().getFirmwareInfo(kUrl, "Tern", "A", "1.3.0", entry));
    EXPECT_FALSE(lib().getFirmwareInfo("https://other.example.com", "Tern", "A", "1.3.0", entry));
    EXPECT_EQ(lib().getFwImagePath("Tern_1_4_0.zip"), (mDir / "Tern_1_4_0.zip").string());

    // An entry counts as found just as long as its image file exists.
    fs::remove(mDir / "Tern_1_4_0.zip");
    EXPECT_FALSE(lib().getFirmwareInfo(kUrl, "Tern", "A", "1.4.0", entry));

    LogCapture log;
    // An empty version or model is a wrong parameter and logged as an error, unlike an ordinary
    // miss.
    EXPECT_FALSE(lib().getFirmwareInfo(kUrl, "Tern", "A", "", entry));
    EXPECT_FALSE(lib().getFirmwareInfo(kUrl, "", "A", "1.3.0", entry));
    EXPECT_EQ(2u, log.count(LOG_LEVEL_ERROR, "LogLibrary::findFirmwareNode: bad params"));
}

TEST_F(FirmwareTest, AnImageNameOutsideTheLibraryIsNotStored) {
    // The library is placed one level down, in outside/lib, so a name that climbs out by one step
    // would leave a visible entry in outside.
    const fs::path outside = mDir / "outside";
    fs::create_directory(outside);
    lib().load(outside / "lib");
    fs::create_directory(outside / "lib");
    struct Case {
        const char* model;
        const char* uri;
    };
    // The first two cases get their bare dots from the address. The other two bring them in
    // through the model, which is part of the generated name.
    const Case cases[] = {
        {"Tern", "https://h/zip/.."},
        {"Tern", "https://h/zip/."},
        {"..\\..\\Tern", ""},
        {"a/../../b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(store("1.0.0", c.uri, kUrl, c.model)) << c.model << " " << c.uri;
    }
    // Nothing at all may appear in the library directory, and the one entry counted in its parent
    // is lib itself.
    EXPECT_EQ(0, std::distance(fs::directory_iterator(outside / "lib"), fs::directory_iterator()));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(outside), fs::directory_iterator()));
}

TEST_F(FirmwareTest, NewestImageForADevice) {
    ASSERT_TRUE(store("1.1.0"));
    ASSERT_TRUE(store("1.2.0"));
    ASSERT_TRUE(store("1.3.0"));
    // A second image of the same version. The one stored first is expected to win.
    ASSERT_TRUE(store("1.3.0", "https://h/fw/second_1_3_0.zip"));
    // The highest version of all, but listed for another endpoint, so no result may name it.
    ASSERT_TRUE(store("1.9.0", "", "https://elsewhere.example.com"));
    // Device 1 is known to run 1.2.0, device 2 has no known version, and serial 3, used below, is
    // not in the library.
    device("1", "1.2.0");
    device("2", "");
    struct Case {
        const char* serial;
        const char* max;
        bool allowAny;
        const char* version;  // nothing when null
        const char* file;
    };
    // The maximum is inclusive and an empty one sets no limit: 1.2.5 selects 1.2.0, 1.1.0 selects
    // itself, and 1.0.0 leaves nothing. With 1.1.0 the answer is older than the 1.2.0 of device 1,
    // so a limit can lead to a downgrade.
    const Case cases[] = {
        {"1", "", false, "1.3.0", "fw.example.com-Tern-A-1.3.0.kfi"},
        {"1", "1.2.5", false, "1.2.0", "fw.example.com-Tern-A-1.2.0.kfi"},
        {"1", "1.1.0", false, "1.1.0", "fw.example.com-Tern-A-1.1.0.kfi"},
        {"1", "", true, "1.3.0", "fw.example.com-Tern-A-1.3.0.kfi"},
        {"2", "", false, "1.3.0", "fw.example.com-Tern-A-1.3.0.kfi"},
        {"1", "1.0.0", false, nullptr, nullptr},
        {"3", "", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto found = lib().isNewFirmwareAvailable(kUrl, c.serial, c.max, c.allowAny);
        if (!c.version) {
            EXPECT_FALSE(found) << c.serial << " " << c.max;
            continue;
        }
        ASSERT_TRUE(found) << c.serial << " " << c.max;
        EXPECT_EQ(c.version, found->second);
        // The pair holds the image's location as a file URL with an absolute path, then its
        // version.
        EXPECT_EQ("file://" + fs::absolute(mDir / c.file).string(), found->first);
    }
    LogCapture log;
    // An empty endpoint gives nothing without a message, whereas an unknown serial logs one error.
    EXPECT_FALSE(lib().isNewFirmwareAvailable("", "1", "", false));
    EXPECT_EQ(0u, log.total());
    EXPECT_FALSE(lib().isNewFirmwareAvailable(kUrl, "3", "", false));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "node not found (serial: 3)"));
}

TEST_F(FirmwareTest, RemovingAnImageByAnyFormOfItsPath) {
    ASSERT_TRUE(store("1.3.0", "https://h/fw/a.zip"));
    ASSERT_TRUE(store("1.3.0", "https://h/fw/a.zip"));  // listed twice
    ASSERT_TRUE(store("1.4.0", "https://h/fw/b.zip"));
    // Has the name of a stored image but lies beside the library directory, so matching by file
    // name alone would delete it.
    writeText(mDir.parent_path() / "a.zip", "not ours");

    EXPECT_FALSE(lib().removeFirmware((mDir.parent_path() / "a.zip").string()));
    EXPECT_FALSE(lib().removeFirmware((mDir / "c.zip").string()));
    EXPECT_TRUE(fs::exists(mDir.parent_path() / "a.zip"));

    const fs::path current = fs::current_path();
    // The working directory is changed so that a relative path can be tried. It belongs to the
    // whole process, so it is put back before the result is checked.
    fs::current_path(mDir.parent_path());
    const bool removed = lib().removeFirmware((mDir.filename() / "." / "a.zip").string());
    fs::current_path(current);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(mDir / "a.zip"));
    ptree entry;
    EXPECT_FALSE(lib().getFirmwareInfo(kUrl, "Tern", "A", "1.3.0", entry));
    // Both entries of the image listed twice have to be gone from the saved library too.
    EXPECT_EQ(std::string::npos, readText(libraryFile()).find("a.zip"));
    // The directory sub does not exist, so this path can match just when the .. is worked out from
    // its text.
    EXPECT_TRUE(lib().removeFirmware((mDir / "sub" / ".." / "b.zip").string()));
    EXPECT_FALSE(fs::exists(mDir / "b.zip"));
    // Lies outside mDir, so TearDown would not remove it.
    fs::remove(mDir.parent_path() / "a.zip");
}

TEST_F(FirmwareTest, SettingsBackupsRoundTrip) {
    device("S/1.5", "1.2.0");
    ptree settings;
    settings.put("Units.Distance", "km");
    settings.put("Sounds", "off");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/1.5", settings));
    // The length is given because the literal would otherwise end at its leading zero byte.
    const std::string node = std::string("\x00\x01", 2) + "binary" + "\xff";
    ASSERT_TRUE(lib().setFirmwareSettingsNode("S/1.5", "TimelinePart", node));
    // For the serial S/1.5 the slash becomes an underscore, and the part after the last dot gives
    // way to the extension, which leaves S_1.
    EXPECT_TRUE(fs::exists(mDir / "firmware_device_settings_S_1.xml"));
    EXPECT_EQ(node, readText(mDir / "firmware_TimelinePart_node_settings_S_1.bin"));

    lib().load(mDir);
    ptree back;
    ASSERT_TRUE(lib().getFirmwareSettingsData("#S/1.5", back));
    EXPECT_EQ(settings, back);
    // The bytes are appended to the string passed in, as the text already in it shows.
    std::string bytes = "head:";
    ASSERT_TRUE(lib().getFirmwareSettingsNode("S/1.5", "TimelinePart", bytes));
    EXPECT_EQ("head:" + node, bytes);
    EXPECT_FALSE(lib().getFirmwareSettingsNode("S/1.5", "DeviceHistory", bytes));

    EXPECT_FALSE(lib().setFirmwareSettingsNode("unknown", "TimelinePart", node));
    EXPECT_FALSE(lib().setFirmwareSettingsData("unknown", settings));
    EXPECT_FALSE(lib().getFirmwareSettingsData("unknown", back));
    // For an unknown device the call fails before any file is written.
    EXPECT_FALSE(fs::exists(mDir / "firmware_TimelinePart_node_settings_unknown.bin"));
}

// Names and texts that plain XML cannot hold as they are (the watch's descriptor paths name
// the settings) come back from the kept copy as the very tree kept, also after a reload:
// neither a comment's text nor a name ends or opens an element of the copy.
TEST_F(FirmwareTest, KeptCopiesReadBackAsTheTreeWhateverItsNamesAndTexts) {
    device("S/5", "");
    const auto under = [](const std::string& key, const std::string& value, std::size_t count) {
        ptree settings;
        settings.put("kfl.DeviceSettings.Volume", "3");
        ptree& node = settings.get_child("kfl.DeviceSettings");
        // push_back takes the key as it is, where put would split it at dots, and it allows many
        // children of one name. Volume stands in front of them, so damage to its surroundings
        // shows up too.
        for (std::size_t i = 0; i < count; ++i) node.push_back({key, ptree(value)});
        return settings;
    };
    // Written as it stands, this text would end its XML comment at once, and the tags after it
    // would open 100,000 nested elements, far beyond the depth at which a copy is read back.
    std::string hidden = "-->";
    for (int i = 0; i < 100000; ++i) hidden += "<a>";
    ptree chain;
    ptree* link = &chain;
    // push_back returns an iterator to the new child, so link moves one level down in each round
    // and the text ends up in the innermost node.
    for (int i = 0; i < 1000; ++i) link = &link->push_back({"a><a", ptree()})->second;
    link->data() = "deep";
    // As deep as a plain copy is read back at.
    ptree plainChain;
    link = &plainChain;
    // Together with the enclosing firmwareSavedSettings element this makes 1,100 levels, the bound
    // that the refusal in the next test names.
    for (int i = 0; i < 1099; ++i) link = &link->push_back({"a", ptree()})->second;
    link->data() = "deep";
    ptree odd;
    // Among these are the keys that the property tree's XML writer treats specially, <xmlattr> and
    // <xmltext>. Each text starts with a carriage return, which XML parsers turn into a plain line
    // feed, and contains the control character 1, which XML 1.0 does not allow.
    for (const char* name : {"a b", "<", "", "1x", "x/y", "&amp;", "<xmlattr>", "<xmltext>"})
        odd.push_back({name, ptree(std::string("\r\n \x01", 4) + name)});
    // Explicit lengths keep the zero bytes inside both the name and the text.
    odd.push_back({std::string("n\0ul", 4), ptree(std::string("\0", 1))});
    ptree textAndChildren(" both ");
    textAndChildren.put("child", "1");
    odd.push_back({"mixed", textAndChildren});
    const std::pair<const char*, ptree> cases[] = {
        {"a comment hiding 100,000 elements", under("<xmlcomment>", hidden, 1)},
        {"40,000 members named a><a", under("a><a", "1", 40000)},
        {"1,000 members named a><a nested", chain},
        {"1,099 plain names nested", plainChain},
        {"names that are no XML names", odd},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(lib().setFirmwareSettingsData("S/5", c.second)) << c.first;
        lib().load(mDir);
        ptree back;
        ASSERT_TRUE(lib().getFirmwareSettingsData("S/5", back)) << c.first;
        // Equality covers names, texts and the order of children, so a copy with its members
        // rearranged would fail as well.
        EXPECT_TRUE(back == c.second) << c.first;
    }
    // An ordinary tree is still kept as plain XML, which earlier versions read.
    ptree plain;
    plain.put("kfl.DeviceSettings.Volume", "3");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/5", plain));
    // Position 0 means that the file begins with this text, so the plain form has nothing in front
    // of it.
    EXPECT_EQ(0u, readText(mDir / "firmware_device_settings_S_5.xml")
                      .find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<firmwareSavedSettings>"));
}

// A tree deeper than any copy is read back at is refused with the reason, before anything
// replaces the copy kept earlier.
TEST_F(FirmwareTest, ATreeNoCopyCanHoldIsRefusedAndTheEarlierCopyStays) {
    device("S/6", "");
    ptree earlier;
    earlier.put("Sounds", "on");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/6", earlier));
    ptree deep;
    ptree* link = &deep;
    // 1,200 levels are clearly beyond the 1,100 named in the message, yet shallow enough to build
    // in memory without trouble.
    for (int i = 0; i < 1200; ++i) link = &link->push_back({"a", ptree()})->second;
    LogCapture log;
    std::string why;
    EXPECT_FALSE(lib().setFirmwareSettingsData("S/6", deep, &why));
    EXPECT_EQ("nested deeper than 1100 levels", why);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "LogLibrary: the settings of S/6 cannot be kept"));
    ptree back;
    ASSERT_TRUE(lib().getFirmwareSettingsData("S/6", back));
    EXPECT_EQ(earlier, back);
    // Passes the string that still holds the reason of the refusal, to show that success empties
    // it.
    EXPECT_TRUE(lib().setFirmwareSettingsData("S/6", earlier, &why));
    EXPECT_EQ("", why);
}

// A copy kept by an earlier version, with a restore still pending across the update of the
// service, reads back as it did; one nested past the bound, or no XML, reads as no copy.
TEST_F(FirmwareTest, CopiesKeptByEarlierVersionsStillReadBack) {
    device("S/7", "");
    const std::string earlier =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<firmwareSavedSettings>\n"
        "\t<kfl>\n"
        "\t\t<DeviceSettings>\n"
        "\t\t\t<Volume>3</Volume>\n"
        "\t\t\t<name> Run  2 </name>\n"
        "\t\t\t<blank>&#32;  </blank>\n"
        "\t\t\t<text>a &lt;b&gt; &amp; &quot;c&apos;</text>\n"
        "\t\t\t<empty/>\n"
        "\t\t</DeviceSettings>\n"
        "\t</kfl>\n"
        "</firmwareSavedSettings>\n";
    // This is not a name the library would generate, so the copy can be found just through the
    // device's record set up below.
    writeText(mDir / "kept.xml", earlier);
    ptree data;
    data.put("FirmwareUpdateSavings.DeviceSettings", "kept.xml");
    data.put("FirmwareUpdateSavings.RestorePending", true);
    ASSERT_TRUE(lib().updateDeviceData("S/7", data));
    lib().load(mDir);
    ASSERT_TRUE(lib().isFirmwareRestorePending("S/7"));
    ptree expected;
    expected.put("kfl.DeviceSettings.Volume", "3");
    expected.put("kfl.DeviceSettings.name", " Run  2 ");
    // The file spells this value as a character reference for one blank followed by two plain
    // blanks, three in all.
    expected.put("kfl.DeviceSettings.blank", "   ");
    expected.put("kfl.DeviceSettings.text", "a <b> & \"c'");
    expected.put("kfl.DeviceSettings.empty", "");
    ptree back;
    ASSERT_TRUE(lib().getFirmwareSettingsData("S/7", back));
    EXPECT_EQ(expected, back);

    // None of the 100,000 tags is closed, so the text is too deep as well as incomplete. The
    // second text is short and breaks off inside a closing tag.
    std::string deep = "<firmwareSavedSettings>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (const std::string& text : {deep, std::string("<firmwareSavedSettings><a></b")}) {
        writeText(mDir / "kept.xml", text);
        EXPECT_FALSE(lib().getFirmwareSettingsData("S/7", back));
    }
}

// Names with blanks at their ends, runs of them inside, or nothing but blanks come back as
// they were kept; the mark of a restore still to be made outlives a reload.
TEST_F(FirmwareTest, BackupTextsKeepTheirBlanksAndThePendingRestoreIsRemembered) {
    device("S/2", "");
    ptree settings;
    settings.put("settings.device.audio.tones.tonesmode", "1");
    for (const char* name : {" Run  2 ", "Hike ", "   ", "a\tb", ""}) {
        ptree mode;
        mode.put("settings.name", name);
        mode.put("settings.activityid", "3");
        // add_child keeps all five modes under the same key, where put_child would leave just the
        // last.
        settings.add_child("custom_modes.custom_mode", mode);
    }
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/2", settings));
    // Keeping a copy does not by itself mark a restore as pending; the mark has a call of its own.
    EXPECT_FALSE(lib().isFirmwareRestorePending("S/2"));
    ASSERT_TRUE(lib().setFirmwareRestorePending("S/2", true));

    lib().load(mDir);
    ptree back;
    ASSERT_TRUE(lib().getFirmwareSettingsData("S/2", back));
    EXPECT_EQ(settings, back);
    EXPECT_TRUE(lib().isFirmwareRestorePending("S/2"));
    ASSERT_TRUE(lib().setFirmwareRestorePending("S/2", false));
    // The cleared mark is checked after a reload too, so both of its states have to reach the
    // disk.
    lib().load(mDir);
    EXPECT_FALSE(lib().isFirmwareRestorePending("S/2"));
    EXPECT_FALSE(lib().setFirmwareRestorePending("unknown", true));
    EXPECT_FALSE(lib().isFirmwareRestorePending("unknown"));
}

// A kept copy set aside goes to a file of its own, named by the serial, the version it was read
// under and the time, that no later copy replaces, also when two are set aside at once. One that
// cannot be set aside is not replaced until it has been.
TEST_F(FirmwareTest, KeptSettingsSetAsideAreNeverReplaced) {
    device("S/3", "");
    const auto copy = [](const char* volume) {
        ptree settings;
        settings.put("kfl.DeviceSettings.Volume", volume);
        return settings;
    };
    // Reads the file directly and not through the library, which hands out the device's current
    // copy.
    const auto asideIn = [](const std::string& path) {
        ptree document;
        boost::property_tree::read_xml(path, document);
        return document.get("firmwareSavedSettings.kfl.DeviceSettings.Volume", "");
    };
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/3", copy("1")));
    const std::string first = lib().setAsideFirmwareSettings("S/3", "1.6.3");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/3", copy("2")));
    // Same serial and same version as before, and just moments later, so these parts of the name
    // cannot keep the two files apart.
    const std::string second = lib().setAsideFirmwareSettings("S/3", "1.6.3");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/3", copy("3")));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        EXPECT_EQ(mDir, fs::path(path).parent_path());
        const std::string name = fs::path(path).filename().string();
        // Searching backwards from position 0 can match just at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(0u, name.rfind("firmware_device_settings_S_3_1.6.3_", 0)) << name;
        EXPECT_EQ(".xml", fs::path(path).extension().string()) << name;
    }
    EXPECT_EQ("1", asideIn(first));
    EXPECT_EQ("2", asideIn(second));
    ptree back;
    ASSERT_TRUE(lib().getFirmwareSettingsData("S/3", back));
    EXPECT_EQ("3", back.get("kfl.DeviceSettings.Volume", ""));

    // The device's copy cannot be read: it is neither set aside nor replaced.
    const fs::path own = mDir / "firmware_device_settings_S_3.xml";
    fs::remove(own);
    // A directory under the copy's name exists but cannot be read as a file, which stands for a
    // copy that is there and unreadable.
    fs::create_directory(own);
    LogCapture log;
    EXPECT_EQ("", lib().setAsideFirmwareSettings("S/3", "2.0.5"));
    EXPECT_FALSE(lib().setFirmwareSettingsData("S/3", copy("4")));
    // The refusal has to outlast a reload, so the set-aside still owed cannot be remembered in
    // memory alone.
    lib().load(mDir);
    EXPECT_FALSE(lib().setFirmwareSettingsData("S/3", copy("4")));
    EXPECT_TRUE(fs::is_directory(own));
    // One error from the attempt to set aside and one from each of the two refused saves.
    EXPECT_EQ(3u, log.count(LOG_LEVEL_ERROR, "LogLibrary: the kept settings"));
    // Once it can be, the next copy sets it aside first.
    fs::remove(own);
    writeText(own,
              "<firmwareSavedSettings><kfl><DeviceSettings><Volume>3</Volume>"
              "</DeviceSettings></kfl></firmwareSavedSettings>");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/3", copy("4")));
    ASSERT_TRUE(lib().getFirmwareSettingsData("S/3", back));
    EXPECT_EQ("4", back.get("kfl.DeviceSettings.Volume", ""));
    std::vector<std::string> setAside;
    for (const auto& entry : fs::directory_iterator(mDir)) {
        const std::string name = entry.path().filename().string();
        // The file carries 2.0.5, the version of the attempt that failed earlier, although the
        // saving call names none.
        if (name.rfind("firmware_device_settings_S_3_2.0.5_", 0) == 0)
            setAside.push_back(entry.path().string());
    }
    ASSERT_EQ(1u, setAside.size());
    EXPECT_EQ("3", asideIn(setAside.front()));
    // With nothing owed any more, a further copy replaces the current one and leaves the file set
    // aside at volume 3.
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/3", copy("5")));
    EXPECT_EQ("3", asideIn(setAside.front()));
}

// The nodes kept beside the settings (a Moa's timeline and history) are set aside with them,
// under the same name, or none of them is; while they cannot be, none of them is replaced.
TEST_F(FirmwareTest, NodesKeptBesideTheSettingsAreSetAsideWithThem) {
    device("S/4", "");
    ptree settings;
    settings.put("kfl.DeviceSettings.Volume", "1");
    ASSERT_TRUE(lib().setFirmwareSettingsData("S/4", settings));
    ASSERT_TRUE(lib().setFirmwareSettingsNode("S/4", "TimelinePart", "timeline 1"));
    ASSERT_TRUE(lib().setFirmwareSettingsNode("S/4", "DeviceHistory", "history 1"));
    // Each file set aside, by its kind, with the rest of its name.
    const auto setAside = [this] {
        std::map<std::string, std::pair<std::string, std::string>> found;
        for (const auto& entry : fs::directory_iterator(mDir)) {
            const std::string name = entry.path().stem().string();
            for (const char* kind :
                 {"firmware_device_settings_S_4_", "firmware_TimelinePart_node_settings_S_4_",
                  "firmware_DeviceHistory_node_settings_S_4_"})
                if (name.rfind(kind, 0) == 0)
                    found[kind] = {name.substr(std::string(kind).size()), readText(entry.path())};
        }
        return found;
    };
    const std::string path = lib().setAsideFirmwareSettings("S/4", "1.6.3");
    ASSERT_FALSE(path.empty());
    auto aside = setAside();
    ASSERT_EQ(3u, aside.size());
    // Any of the three will do as the reference, since the loop below requires the same rest of
    // the name for all.
    const std::string stamp = aside.begin()->second.first;
    EXPECT_EQ(0u, stamp.rfind("1.6.3_", 0)) << stamp;
    for (const auto& part : aside) EXPECT_EQ(stamp, part.second.first) << part.first;
    EXPECT_EQ("timeline 1", aside["firmware_TimelinePart_node_settings_S_4_"].second);
    EXPECT_EQ("history 1", aside["firmware_DeviceHistory_node_settings_S_4_"].second);
    EXPECT_EQ(mDir / ("firmware_device_settings_S_4_" + stamp + ".xml"), fs::path(path));
    // Clears away this first set, so that the later checks for no files set aside start from none.
    // The current files do not contain the stamp and stay.
    for (const auto& entry : fs::directory_iterator(mDir))
        if (entry.path().stem().string().find(stamp) != std::string::npos) fs::remove(entry.path());

    // The history cannot be read: nothing is set aside, and nothing replaced.
    const fs::path history = mDir / "firmware_DeviceHistory_node_settings_S_4.bin";
    fs::remove(history);
    fs::create_directory(history);
    LogCapture log;
    EXPECT_EQ("", lib().setAsideFirmwareSettings("S/4", "2.0.5"));
    EXPECT_TRUE(setAside().empty());
    // Just the history is unreadable, yet saving the timeline is refused too, because replacing it
    // would lose the version that still has to be set aside.
    EXPECT_FALSE(lib().setFirmwareSettingsNode("S/4", "TimelinePart", "timeline 2"));
    EXPECT_FALSE(lib().setFirmwareSettingsData("S/4", settings));
    EXPECT_EQ("timeline 1", readText(mDir / "firmware_TimelinePart_node_settings_S_4.bin"));
    EXPECT_TRUE(setAside().empty());
    EXPECT_EQ(3u, log.count(LOG_LEVEL_ERROR, "LogLibrary: the kept settings"));
    // Once it can be, the next copy sets them all aside first.
    fs::remove(history);
    writeText(history, "history 1");
    ASSERT_TRUE(lib().setFirmwareSettingsNode("S/4", "TimelinePart", "timeline 2"));
    aside = setAside();
    EXPECT_EQ(3u, aside.size());
    // The old timeline, not the one being saved, has to be in the file, so setting aside comes
    // before the write.
    EXPECT_EQ("timeline 1", aside["firmware_TimelinePart_node_settings_S_4_"].second);

    // A pipe in the history's place is not read (no writer would ever come): nothing is set
    // aside, at once.
    fs::remove(history);
    // Opening a pipe for reading normally blocks until a writer appears, so a library that simply
    // opened the file would hang the test here.
    ASSERT_EQ(0, ::mkfifo(history.c_str(), 0600));
    // Removes the files set aside so far. The underscore at the end of the pattern spares the
    // current ones.
    for (const auto& entry : fs::directory_iterator(mDir))
        if (entry.path().stem().string().find("_S_4_") != std::string::npos)
            fs::remove(entry.path());
    EXPECT_EQ("", lib().setAsideFirmwareSettings("S/4", "2.0.6"));
    EXPECT_TRUE(setAside().empty());
    // Nor is a pipe read back as the kept history or the kept settings.
    std::string data;
    EXPECT_FALSE(lib().getFirmwareSettingsNode("S/4", "DeviceHistory", data));
    const fs::path kept = mDir / "firmware_device_settings_S_4.xml";
    // Makes sure that the current copy survived the removal above, so that the pipe really takes
    // its place.
    ASSERT_TRUE(fs::exists(kept));
    fs::remove(kept);
    ASSERT_EQ(0, ::mkfifo(kept.c_str(), 0600));
    ptree read;
    EXPECT_FALSE(lib().getFirmwareSettingsData("S/4", read));
}

TEST_F(FirmwareTest, ABackupThatCannotBeWrittenKeepsTheEarlierOne) {
    device("7", "");
    ASSERT_TRUE(lib().setFirmwareSettingsNode("7", "DeviceHistory", "old"));
    ptree settings;
    settings.put("Sounds", "on");
    ASSERT_TRUE(lib().setFirmwareSettingsData("7", settings));
    // Taken before the failures, so the device's whole record can be compared afterwards. A record
    // naming a file that was not written would make the earlier backup unreachable.
    const ptree before = lib().getDeviceData("7");
    // The same device asked for as "#7" writes other files; make them impossible.
    fs::create_directory(mDir / "firmware_DeviceHistory_node_settings_#7.bin");
    fs::create_directory(mDir / "firmware_device_settings_#7.xml");
    LogCapture log;
    EXPECT_FALSE(lib().setFirmwareSettingsNode("#7", "DeviceHistory", "new"));
    settings.put("Sounds", "off");
    EXPECT_FALSE(lib().setFirmwareSettingsData("#7", settings));
    EXPECT_EQ(1u,
              log.count(LOG_LEVEL_ERROR, "LogLibrary: Error writing DeviceHistory settings file"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "LogLibrary: exception catched when writting xml"));
    EXPECT_EQ(before, lib().getDeviceData("7"));
    std::string bytes;
    EXPECT_TRUE(lib().getFirmwareSettingsNode("7", "DeviceHistory", bytes));
    EXPECT_EQ("old", bytes);
    ptree back;
    // Reads under the plain serial, whose files the failed calls for #7 did not touch.
    EXPECT_TRUE(lib().getFirmwareSettingsData("7", back));
    EXPECT_EQ("on", back.get("Sounds", ""));
}

TEST_F(FirmwareTest, RecordedPathsAreReadInsideTheLibraryDirectory) {
    device("1", "");
    // A sibling of the library directory, so TearDown does not cover it and the test removes it at
    // its end.
    const fs::path outside = mDir.parent_path() / (mDir.filename().string() + "-outside");
    fs::create_directory(outside);
    writeText(outside / "history.bin", "outside");
    writeText(mDir / "history.bin", "inside");
    writeText(outside / "only-outside.bin", "outside");
    struct Case {
        const char* recorded;
        bool found;
    };
    // Just the last part of the recorded path is used, whether slashes or backslashes separate it,
    // and it is looked up in the library directory. The first three cases therefore all read
    // history.bin there.
    const Case cases[] = {
        {"history.bin", true},
        {"/elsewhere/history.bin", true},
        {"..\\..\\history.bin", true},
        {"../", false},
        {"..", false},
        {"", false},
    };
    LogCapture log;
    for (const auto& c : cases) {
        ptree data;
        data.put("FirmwareUpdateSavings.DeviceHistory", c.recorded);
        // This file does exist at the recorded path but not in the library directory, so the
        // lookup below has to fail in each round.
        data.put("FirmwareUpdateSavings.Extra", (outside / "only-outside.bin").string());
        ASSERT_TRUE(lib().updateDeviceData("1", data));
        std::string bytes;
        EXPECT_EQ(c.found, lib().getFirmwareSettingsNode("1", "DeviceHistory", bytes))
            << c.recorded;
        EXPECT_EQ(c.found ? "inside" : "", bytes) << c.recorded;
        bytes.clear();
        EXPECT_FALSE(lib().getFirmwareSettingsNode("1", "Extra", bytes));
    }
    // Three cases find nothing, but just two of them count as an empty name.
    EXPECT_EQ(2u, log.count(LOG_LEVEL_ERROR, "LogLibrary: empty file name"));
    fs::remove_all(outside);
}

TEST_F(FirmwareTest, BackupsSurviveMovingTheDataDirectory) {
    device("1", "");
    ASSERT_TRUE(lib().setFirmwareSettingsNode("1", "TimelinePart", "bytes"));
    ptree settings;
    settings.put("Sounds", "on");
    ASSERT_TRUE(lib().setFirmwareSettingsData("1", settings));
    const fs::path moved = mDir.string() + "-moved";
    fs::rename(mDir, moved);
    // An empty directory takes the old place, so the backups can be found just by looking in the
    // directory now loaded and not where they were written.
    fs::create_directory(mDir);
    lib().load(moved);
    std::string bytes;
    EXPECT_TRUE(lib().getFirmwareSettingsNode("1", "TimelinePart", bytes));
    EXPECT_EQ("bytes", bytes);
    ptree back;
    EXPECT_TRUE(lib().getFirmwareSettingsData("1", back));
    EXPECT_EQ(settings, back);
    // TearDown knows the original path alone, so the moved directory is removed here.
    fs::remove_all(moved);
}

}  // namespace
