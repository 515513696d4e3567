/*
 * Checks the calls that turn the computer's binary blocks into text and back: a dive log into JSON
 * streams, a settings block into a property tree, and a tree into a settings block. The simulator
 * serves descriptors (18/2 for logs, 17/4 for settings) beside the content they explain, since the
 * content is decoded by way of them. The settings helpers run their own BKFL::KflParser over the
 * same descriptors, so blocks built here and blocks the device wrote can be compared. Failures are
 * brought about with bad bytes, error flags or silence.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "legacy/device/manager/TamarRig.h"
#include "platform/json/JsonText.h"
#include "support/LogCapture.h"

using namespace tamartest;
using boost::property_tree::ptree;
using testsupport::LogCapture;

namespace {

// One set serves as the simulator's 17/4 answer and as the helpers' own schema, so both sides
// agree on ids and formats. A path left out of it, such as Unknown in SaveSettings, cannot be
// encoded.
Bytes settingsDescriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Name", "<FRM>utf8"})
        .descriptor(3, {"<PTH>kfl.Plans.Name", "<FRM>utf8"})
        .bytes();
}

Bytes settingsBlock(const std::string& kfl) {
    BKFL::KflParser parser;
    const Bytes descriptors = settingsDescriptors();
    // The descriptors go in first: encoding needs them to turn a path such as
    // kfl.DeviceSettings.Volume into its id and format.
    parser.decode(descriptors.data(), descriptors.size());
    const std::size_t size = parser.encode(kfl, std::string(), 0);
    // Only the first size bytes of the parser's buffer belong to the block.
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

ptree decodedSettings(const Bytes& block) {
    BKFL::KflParser parser;
    const Bytes descriptors = settingsDescriptors();
    parser.decode(descriptors.data(), descriptors.size());
    return parser.decode(block.data(), block.size());
}

ptree kflTree(const std::string& xml) { return kfltest::parsedXml(xml); }

sjson::Value json(const std::string& text) {
    sjson::Value value;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. After a failure the test goes on with whatever value
    // was left.
    EXPECT_TRUE(sjson::read(text, value)) << text;
    return value;
}

// The text of the encoded path query the computer sent last.
std::string lastQuery(const legacysim::SimWatch& watch) {
    std::string query;
    for (const legacysim::NspMessage& request : watch.requests())
        if (request.id == 18 && request.subId == 0 && request.data.size() > 8)
            query.assign(request.data.begin() + 8, request.data.end());
    // Each match overwrites the one before, so the last query wins; the result is empty if none
    // was sent. The first 8 data bytes come before the text and are dropped.
    return query;
}

}  // namespace

// Entry 255 is the file "ff.LOG"; its log goes through the move formatter to one stream
// whole, or to two as its data and its summary.
TEST(TamarDeviceKfl, LogEntryToStreams) {
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.watch().setBlob(18, 2, SimNspFiles::logDescriptors());
    found.files().addFile("0:/dives/ff.LOG", logOf("2021-03-04T05:06:07"));

    std::ostringstream whole;
    // The entry number becomes a file name in lower-case hex: 255 is ff. A null summary pointer
    // asks for both parts in one JSON object.
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadLogEntryToStreams(255, whole, nullptr));
    EXPECT_NE(std::string::npos, lastQuery(found.watch()).find("ff.LOG"));
    const sjson::Value move = json(whole.str());
    ASSERT_EQ(sjson::Value::Type::Object, move.type());
    const sjson::Object& parts = move.getObject();
    ASSERT_EQ(2u, parts.size()) << whole.str();
    const sjson::Array& samples = parts.at("Data").getObject().at("Samples").getArray();
    EXPECT_EQ(3u, samples.size());
    EXPECT_TRUE(parts.at("Summary").getObject().count("Samples"));

    std::ostringstream data, summary;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadLogEntryToStreams(255, data, &summary));
    // With two streams each gets the bare value of its part, without the "Data" or "Summary" key
    // around it.
    EXPECT_EQ(parts.at("Data"), json(data.str()));
    EXPECT_EQ(parts.at("Summary"), json(summary.str()));
}

TEST(TamarDeviceKfl, LogEntryFailures) {
    LogCapture log;
    kfltest::LibraryFolder library;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.watch().setBlob(18, 2, SimNspFiles::logDescriptors());
    // Not a dive log: the answer decodes, but holds no "kfl.DeviceLog".
    found.files().addFile("0:/dives/1a.LOG",
                          logOf("2021-03-04T05:06:07", "SIM0000000000001", "RnDLog"));
    std::ostringstream out;
    // 26 is 1a in hex, so this reads the log stored just above; 27 below is 1b.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadLogEntryToStreams(26, out, nullptr));
    EXPECT_TRUE(out.str().empty());

    // An answer that does not decode.
    found.files().addFile("0:/dives/1b.LOG", Bytes{'N', 'O', 'P', 'E', '0', '1', '1', '3'});
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadLogEntryToStreams(27, out, nullptr));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "TamarDevice::loadLogEntryToStreams: Failed to decode log entry "
                                "content to JSON"));

    enddevicetest::NspWait wait(30);
    // The query itself goes unanswered, so entry 28 (1c), for which no file was added, ends in a
    // time-out and not in an answer about a missing file.
    found.watch().setSilent(18, 0);
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, found.device->loadLogEntryToStreams(28, out, nullptr));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "TamarDevice::loadLogEntryToStreams: Failed to read log entry "
                                "from the device"));
}

TEST(TamarDeviceKfl, LoadSettings) {
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.watch().setBlob(17, 4, settingsDescriptors());
    found.watch().setBlob(
        17, 0,
        settingsBlock("<kfl><DeviceSettings><Volume>7</Volume><Name>Reef</Name></DeviceSettings>"
                      "</kfl>"));
    ptree settings;
    // Two marks tell replacing from merging: kfl.Old must vanish because the whole "kfl" subtree
    // is replaced, while "other", outside it, must stay.
    settings.put("kfl.Old", 1);
    settings.put("other", 2);
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(settings));
    EXPECT_EQ(7, settings.get<int>("kfl.DeviceSettings.Volume"));
    EXPECT_EQ("Reef", settings.get<std::string>("kfl.DeviceSettings.Name"));
    EXPECT_FALSE(settings.get_optional<int>("kfl.Old"));
    EXPECT_EQ(2, settings.get<int>("other"));

    // A block without device settings leaves the tree as it is.
    found.watch().setBlob(17, 0, settingsBlock("<kfl><Plans><Name>P</Name></Plans></kfl>"));
    ptree untouched;
    untouched.put("other", 2);
    // Missing device settings are not an error: the result is OK, and no empty "kfl" node is
    // added.
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(untouched));
    EXPECT_FALSE(untouched.get_child_optional("kfl"));

    LogCapture log;
    found.watch().setBlob(17, 0, Bytes{'N', 'O', 'P', 'E', '0', '1', '1', '3'});
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadSettings(untouched));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "TamarDevice::loadSettings: Failed to decode content"));
    // Earlier loads on this device already fetched the descriptors, yet this error still surfaces:
    // they are asked for again on each load.
    found.watch().setErrorFlags(17, 4, 0x01);
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->loadSettings(untouched));
}

// Settings or plans are encoded whole and written as the settings block; a tree holding
// neither reads the descriptors and writes nothing; a tree that cannot be encoded is refused.
TEST(TamarDeviceKfl, SaveSettings) {
    struct Case {
        const char* kfl;
        DeviceResult result;
        // Whether a settings block must reach the device.
        bool written;
        // Text expected in the log; null where no message is checked.
        const char* log;
    };
    const Case cases[] = {
        {"<kfl><DeviceSettings><Volume>5</Volume></DeviceSettings></kfl>", DEVICE_RESULT_OK, true,
         nullptr},
        {"<kfl><Plans><Name>Deep</Name></Plans></kfl>", DEVICE_RESULT_OK, true, nullptr},
        {"<kfl><Other>1</Other></kfl>", DEVICE_RESULT_OK, false,
         "TamarDevice::saveSettings: Not saving settings to device because they are not "
         "available."},
        {"<kfl><DeviceSettings><Unknown>1</Unknown></DeviceSettings></kfl>",
         DEVICE_RESULT_NOT_VALID_DATA, false,
         "TamarDevice::saveSettings: could not encode settings"},
        {"<kfl><Plans><Unknown>1</Unknown></Plans></kfl>", DEVICE_RESULT_NOT_VALID_DATA, false,
         "TamarDevice::saveSettings: could not encode plans"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        FoundTamar found;
        ASSERT_TRUE(found.device);
        found.watch().setBlob(17, 4, settingsDescriptors());
        const ptree tree = kflTree(c.kfl);
        EXPECT_EQ(c.result, found.device->saveSettings(tree)) << c.kfl;
        // Holds for every case, the refused ones included: the descriptors are read once, before
        // it is decided whether anything can be written.
        EXPECT_EQ(1u, found.watch().count(17, 4)) << c.kfl;
        const std::vector<Bytes> written = found.files().writtenSettings();
        // ASSERT, because written[0] is read below and must exist.
        ASSERT_EQ(c.written ? 1u : 0u, written.size()) << c.kfl;
        // Only whether any 17/1 request was sent matters, not how many, so the count is reduced to
        // 0 or 1.
        EXPECT_EQ(c.written ? 1u : 0u, found.watch().count(17, 1) > 0 ? 1u : 0u) << c.kfl;
        if (c.written) {
            ptree expected = tree;
            // Decoding the written block must give back the same "kfl" subtree, so a lost, added
            // or reordered node fails here.
            EXPECT_EQ(expected.get_child("kfl"), decodedSettings(written[0]).get_child("kfl"))
                << c.kfl;
        }
        if (c.log) {
            // The table holds no log level, so a message at either level is accepted.
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, c.log) ||
                        LogCapture::has(LOG_LEVEL_ERROR, c.log))
                << c.kfl;
        }
    }
}
