/*
 * Drives the KFL calls of an NSP end device against a simulated watch: reads, writes, the logbook,
 * and the descriptors that encode them. The descriptors come from the watch by 18/2, with 17/4 as
 * the fallback, and are kept in the log library. Query answers come by 18/0 and writes go out by
 * 18/1. A LibraryFolder is set up before the device is found, and the blobs are set before the
 * first KFL call, since that call loads the descriptors. The checks look at the reply document and
 * at how many requests the simulator saw.
 */
#include <gtest/gtest.h>

#include "core/common/Json.h"
#include "core/common/Version.h"
#include "kbem/KflDescriptor.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/logs/KflNamespace.h"
#include "support/LogCapture.h"

using namespace kfltest;
using boost::property_tree::ptree;
using enddevicetest::NspWait;
using testsupport::LogCapture;

namespace {

// Error flag the simulator puts in its answer, so the device sees a refusal instead of silence.
constexpr std::uint8_t kNotSupported = 0x02;
// Served both as the 18/0 query answer and as the 17/0 settings block, so the two paths are
// checked against the same values, 7 and Wren.
const char* const kSettings =
    "<kfl><DeviceSettings><Volume>7</Volume><Name>Wren</Name>"
    "</DeviceSettings></kfl>";

}  // namespace

// A read answers a KFL document with the request status and the document attributes; a read
// that times out answers 408.
TEST(NspEndDeviceKfl, GetKflDataStatusAndAttributes) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    watch.setBlob(18, 2, descriptorBlob());
    watch.setBlob(18, 0, encoded(kSettings));
    watch.setPortion(16);  // the answers come in several packets

    std::string reply;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->getKflData("<kfl.DeviceSettings.Volume/>", reply));
    const ptree tree = parsedXml(reply);
    EXPECT_EQ(200, tree.get<int>("kfl.Vellum.RequestStatus.Status"));
    // A success carries only the status; the Message node appears with failures, as the 408 below
    // shows.
    EXPECT_FALSE(tree.get_optional<std::string>("kfl.Vellum.RequestStatus.Message"));
    EXPECT_EQ(7, tree.get<int>("kfl.DeviceSettings.Volume"));
    // Name comes back although only Volume was asked for: the simulator sends the blob it was
    // given, and the device passes on what it decodes.
    EXPECT_EQ("Wren", tree.get<std::string>("kfl.DeviceSettings.Name"));
    EXPECT_EQ(Vellum::getVersionString(), tree.get<std::string>("kfl.<xmlattr>.Version"));
    EXPECT_EQ(Logging::kKflNamespace, tree.get<std::string>("kfl.<xmlattr>.xmlns"));
    EXPECT_EQ("http://www.w3.org/2001/XMLSchema-instance",
              tree.get<std::string>("kfl.<xmlattr>.xmlns:xsi"));
    EXPECT_EQ("http://www.w3.org/2001/XMLSchema", tree.get<std::string>("kfl.<xmlattr>.xmlns:xsd"));
    // More than one 18/0 request proves that the answer really was put together from portions; a
    // count of 1 would mean that path had not run.
    EXPECT_GT(watch.count(18, 0), 1u);

    // Shortened only now, so the read in portions above still had the normal wait.
    NspWait wait(40);
    // The descriptors were loaded by the first query, so silence on 18/0 hits the data read itself
    // and not the loading of descriptors.
    watch.setSilent(18, 0);
    // Emptied so that the 408 document can only come from the failing call, which fills the reply
    // although it returns an error.
    reply.clear();
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
              found.device->getKflData("<kfl.DeviceSettings.Volume/>", reply));
    const ptree timedOut = parsedXml(reply);
    EXPECT_EQ(408, timedOut.get<int>("kfl.Vellum.RequestStatus.Status"));
    EXPECT_EQ("Failed to read from device",
              timedOut.get<std::string>("kfl.Vellum.RequestStatus.Message"));
}

// Descriptors that cannot encode the settings query: the settings block of 17/0 is read.
TEST(NspEndDeviceKfl, DeviceSettingsQueryFallsBackToTheSettingsBlock) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    watch.setBlob(18, 2, descriptorBlob());
    watch.setBlob(17, 0, encoded(kSettings));
    std::string reply;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->getKflData("<kfl.DeviceSettings/>", reply));
    const ptree tree = parsedXml(reply);
    EXPECT_EQ(200, tree.get<int>("kfl.Vellum.RequestStatus.Status"));
    EXPECT_EQ(7, tree.get<int>("kfl.DeviceSettings.Volume"));
    // One read of 17/0 and none of 18/0: the query was never sent in its encoded form. The single
    // descriptor read shows that this fallback, unlike an unmatched query, forces no reload.
    EXPECT_EQ(1u, watch.count(17, 0));
    EXPECT_EQ(0u, watch.count(18, 0));
    EXPECT_EQ(1u, reads(watch, 18, 2));
}

// A query no descriptor matches forces one reload, then gives up with 400.
TEST(NspEndDeviceKfl, UnmatchedQueryReloadsOnceThenAnswers400) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    watch.setBlob(18, 2, descriptorBlob());
    std::string reply;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->getKflData("<kfl.DeviceAlarms/>", reply));
    const ptree tree = parsedXml(reply);
    EXPECT_EQ(400, tree.get<int>("kfl.Vellum.RequestStatus.Status"));
    EXPECT_EQ("Could not encode query to binary format",
              tree.get<std::string>("kfl.Vellum.RequestStatus.Message"));
    EXPECT_EQ(2u, reads(watch, 18, 2));  // the first load and the forced one
    // Encoding fails before anything is sent, so the watch never sees a data request.
    EXPECT_EQ(0u, watch.count(18, 0));
}

// A device whose records must fit one packet gets them cut to its data size less the write's
// 14 bytes; other devices get them whole.
TEST(NspEndDeviceKfl, WritesCutToThePacketWhenTheDeviceSaysSo) {
    // With a data size of 64 and 14 bytes taken by the write, 50 bytes remain for a record. A name
    // of 150 characters is far beyond that in either mode.
    const std::string longName(150, 'n');
    const std::string text =
        "<kfl><DeviceSettings><Name>" + longName + "</Name></DeviceSettings></kfl>";
    // Library, watch and device are built anew in each pass, so the write count starts at zero and
    // no descriptors carry over.
    for (const bool mustFit : {true, false}) {
        LibraryFolder library;
        Found found(identity(1, 64));
        ASSERT_TRUE(found.device);
        legacysim::SimWatch& watch = found.sim.watch;
        watch.setBlob(18, 2, descriptorBlob());
        found.device->mustFit = mustFit;
        NspWait wait(200);
        std::string reply;
        const DeviceResult result = found.device->setKflData(text, reply);
        std::size_t writes = 0;
        for (const legacysim::NspMessage& request : watch.requests()) {
            if (request.id != 18 || request.subId != 1) continue;
            ++writes;
            // The bound is the full 64 and not 50, because the write's own 14 bytes count towards
            // the data size.
            EXPECT_LE(request.data.size(), 64u);
        }
        if (mustFit) {
            EXPECT_EQ(DEVICE_RESULT_OK, result);
            EXPECT_EQ(200, parsedXml(reply).get<int>("kfl.Vellum.RequestStatus.Status"));
            // The name is cut to what one packet takes.
            EXPECT_EQ(1u, writes);
        } else {
            // The whole name is one record longer than a packet: nothing can go.
            EXPECT_NE(DEVICE_RESULT_OK, result);
            // The failure comes before the first packet, so the watch is not left with part of a
            // name.
            EXPECT_EQ(0u, writes);
        }
    }
}

// Descriptors are kept by serial and software version: a second device object of the same
// watch reads none, unless its major version is 255, which always reads them afresh.
TEST(NspEndDeviceKfl, DescriptorsCachedBySerialAndVersion) {
    // One case: the major version of the watch and the number of 18/2 reads expected from the
    // second device object.
    struct Row {
        std::uint8_t major;
        unsigned secondReads;
    };
    for (const Row& row : {Row{1, 0}, Row{255, 1}}) {
        // Must outlive both rounds, since the descriptors pass from one device object to the next
        // through the library.
        LibraryFolder library;
        for (unsigned round = 0; round < 2; ++round) {
            // A new simulator in each round, so its read count starts at zero. The second round
            // therefore expects 0 for major 1 and 1 for major 255, not running totals.
            Found found(identity(row.major));
            ASSERT_TRUE(found.device);
            // Set in the second round too, so that an unwanted read would succeed and show up in
            // the count instead of failing the load.
            found.sim.watch.setBlob(18, 2, descriptorBlob());
            EXPECT_EQ(DEVICE_RESULT_OK, found.device->loadDescriptor(false));
            EXPECT_FALSE(found.device->getDescriptors()->getDescriptors().empty());
            EXPECT_EQ(round == 0 ? 1u : row.secondReads, reads(found.sim.watch, 18, 2))
                << int(row.major) << " round " << round;
            // Loaded: no traffic without force.
            EXPECT_EQ(DEVICE_RESULT_OK, found.device->loadDescriptor(false));
            EXPECT_EQ(round == 0 ? 1u : row.secondReads, reads(found.sim.watch, 18, 2));
        }
        // Version 255 is stored like the others; it differs only in not being taken from the
        // library.
        EXPECT_FALSE(Vellum::LogLibrary::appInstance()
                         ->getDescriptorsFilename(legacysim::SimIdentity().serial)
                         .empty());
    }
}

// A blob read from the device refreshes the library entry without dropping what it holds.
TEST(NspEndDeviceKfl, NewBlobKeepsTheLibraryEntry) {
    LibraryFolder library;
    Vellum::LogLibrary& lib = *Vellum::LogLibrary::appInstance();
    const std::string serial = legacysim::SimIdentity().serial;
    // The entry is seeded with the serial the watch will report but an older version, 255.6.9
    // against 255.6.10, so the later load must update this entry and not add another.
    ptree info;
    info.put("serial", serial);
    info.put("name", "Siskin");
    info.put("version.software", "255.6.9");
    info.put("version.hardware", "1.0.0");
    lib.updateDevice(info);
    ptree log;
    log.put("LogTime", "2020-01-01T10:00:00");
    log.put("Filename", "log.bin");
    lib.addDeviceLog(info, log);
    lib.setLastSyncStatus(serial, Vellum::LogLibrary::kSyncMove, true, "2020-01-02T10:00:00");
    ptree backup;
    backup.put("Volume", 3);
    ASSERT_TRUE(lib.setFirmwareSettingsData(serial, backup));
    // The length of 3 leaves out the terminating zero of the literal.
    lib.setDeviceDescriptors(serial, "255.6.9", 3, reinterpret_cast<const std::uint8_t*>("old"));

    // Major version 255 makes the device read its blob whatever the library already holds.
    Found found(identity(255));
    ASSERT_TRUE(found.device);
    found.sim.watch.setBlob(18, 2, descriptorBlob());
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadDescriptor(false));

    EXPECT_TRUE(lib.hasLog(serial, "2020-01-01T10:00:00"));
    std::string time;
    lib.getLastSyncStatus(serial, Vellum::LogLibrary::kSyncMove, true, time);
    EXPECT_EQ("2020-01-02T10:00:00", time);
    ptree kept;
    ASSERT_TRUE(lib.getFirmwareSettingsData(serial, kept));
    EXPECT_EQ(3, kept.get<int>("Volume"));
    std::vector<std::uint8_t> cached;
    // The version is part of the lookup: after the refresh the old one finds nothing, and 255.6.10
    // gives exactly the bytes read from the watch.
    EXPECT_FALSE(lib.getDeviceDescriptors(serial, "255.6.9", cached));
    ASSERT_TRUE(lib.getDeviceDescriptors(serial, "255.6.10", cached));
    EXPECT_EQ(descriptorBlob(), cached);
}

// Path descriptors refused as not supported: the settings descriptors of 17/4 in the same call.
TEST(NspEndDeviceKfl, PathDescriptorsNotSupportedFallBackToSettingsDescriptors) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    watch.setErrorFlags(18, 2, kNotSupported);
    watch.setBlob(17, 4, descriptorBlob());
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->loadDescriptor(false));
    // A refusal is final and is not asked again, unlike a blob that arrives but fails to decode.
    // The same blob serves 17/4, so both sources share one format.
    EXPECT_EQ(1u, watch.count(18, 2));
    EXPECT_EQ(1u, reads(watch, 17, 4));
    EXPECT_FALSE(found.device->getDescriptors()->getDescriptors().empty());
}

// A blob that never decodes: three reads, two "retrying" lines, the "giving up" line, -7, and
// no descriptors left.
TEST(NspEndDeviceKfl, UndecodableBlobGivesUpAfterThreeAttempts) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    // The transfer itself succeeds, so the attempts counted below come from decoding and not from
    // timeouts.
    watch.setBlob(18, 2, Bytes{'K', 'B', 'E', 'X', 1, 2, 3, 4, 5, 6});
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadDescriptor(false));
    EXPECT_EQ(3u, reads(watch, 18, 2));
    // Three attempts give three lines: the first two failures announce a retry and the third gives
    // up.
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "NspEndDevice::loadDescriptor: Failed to decode -> retrying "
                                    "to load and decode"));
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "NspEndDevice::loadDescriptor: Failed to decode -> giving up"));
    EXPECT_TRUE(found.device->getDescriptors()->getDescriptors().empty());
    // A blob that fails to decode is not stored, so a later device object cannot pick it up from
    // the library.
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()
                    ->getDescriptorsFilename(legacysim::SimIdentity().serial)
                    .empty());
}

// The logbook of the watch, filtered by StartAfterId.
TEST(NspEndDeviceKfl, LogbookThroughTheWatch) {
    LibraryFolder library;
    Found found(identity());
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    watch.setBlob(18, 2, descriptorBlob());
    // The first entry has a log id, a duration and a memory area; the second has only a time,
    // which shows what is used when the rest is absent.
    watch.setBlob(18, 0,
                  encoded("<kfl><DeviceLogBook><Summary><Count>2</Count><Entries>"
                          "<Entry><LogId>1F.LOG</LogId><Header><Duration>60</Duration></Header>"
                          "<MemArea><StartAddress1>0</StartAddress1><EndAddress1>1000"
                          "</EndAddress1></MemArea></Entry>"
                          "<Entry><Time>2020-01-01T00:00:00</Time></Entry>"
                          "</Entries></Summary></DeviceLogBook></kfl>"));
    std::string reply;
    // Both ids are above 0, so the filter lets both entries through.
    ASSERT_EQ(DEVICE_RESULT_OK,
              found.device->loadKbemLogbook(reply, ltjson::Json::object{{"StartAfterId", 0}}));
    // For the first entry 1F is read as hexadecimal, giving 31; adding the duration of 60 gives
    // 91, and the size is 1000 - 0. The second takes its time in UTC seconds, 1577836800, as id;
    // without a duration the timestamp is the same, and without a memory area the size is 0.
    EXPECT_EQ(R"({"elements": [{"Id": 31, "ModificationTimestamp": 91, "Size": 1000}, )"
              R"({"Id": 1577836800, "ModificationTimestamp": 1577836800, "Size": 0}]})",
              reply);
}
