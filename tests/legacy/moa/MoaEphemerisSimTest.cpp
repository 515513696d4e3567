// Ephemeris files written into a simulated Moa watch's GpsSGEE and GlonassSGEE areas.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/FileHelpers.h"
#include "legacy/moa/MoaAreaWatch.h"
#include "support/LogCapture.h"

using moatest::Bytes;
using moatest::kAreaSize;
using moatest::kBase;
using moatest::MoaAreaWatch;
using moatest::SimArea;
using moatest::SimAreas;
using testsupport::LogCapture;

namespace {

// Bytes rise by 13 modulo 256, so seed 1 gives 1, 14, 27 and, at index 20, 261 - 256 = 5. As 13 is
// odd, a value returns after 256 bytes and no sooner, which makes a chunk that is shifted or lost
// show up in a comparison. Different seeds keep two files apart.
Bytes ephemerisFile(std::size_t size, std::uint8_t seed) {
    Bytes file(size);
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<std::uint8_t>(seed + i * 13);
    return file;
}

std::string checksumOf(const Bytes& bytes) {
    return Util::calcChecksum(bytes.data(), bytes.size());
}

// The finalize request of one area: its address, four zero bytes and the checksum text.
Bytes finalizePayload(std::uint32_t address, const std::string& checksum) {
    // The checksum goes in as bare characters with neither a length nor a terminator, so the
    // payload is 8 bytes longer than the text.
    Bytes payload;
    legacysim::put32(payload, address);
    legacysim::put32(payload, 0);
    payload.insert(payload.end(), checksum.begin(), checksum.end());
    return payload;
}

}  // namespace

// Each file goes to its own area at 30 s a packet, is finalized with its checksum and leaves
// the rest of the area and the other areas alone.
TEST(MoaEphemerisSim, FilesGoToTheirAreasAndAreFinalized) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    const Bytes gps = ephemerisFile(3000, 1);
    const Bytes glonass = ephemerisFile(2000, 7);
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().updateSgee(gps.data(), static_cast<std::uint32_t>(gps.size())));
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().updateGlonass(
                                    glonass.data(), static_cast<std::uint32_t>(glonass.size())));

    EXPECT_EQ(gps, rig.at("GpsSGEE", gps.size()));
    EXPECT_EQ(glonass, rig.at("GlonassSGEE", glonass.size()));
    const Bytes area = rig.at("GpsSGEE");
    // Bytes behind the file must still read 0xFF. The file has to be no longer than kAreaSize,
    // because the unsigned subtraction would wrap around otherwise.
    EXPECT_EQ(Bytes(kAreaSize - gps.size(), 0xFF),
              Bytes(area.begin() + static_cast<long>(gps.size()), area.end()));
    // Sub-id 22 carries the writes and 24 the finalize. A third name in this list would mean that
    // a write had strayed into another area.
    EXPECT_EQ((std::vector<std::string>{"GpsSGEE", "GlonassSGEE"}), rig.areasOf(22));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"GpsSGEE", checksumOf(gps)}, {"GlonassSGEE", checksumOf(glonass)}}),
              rig.finalizes());
    // The first finalize belongs to GpsSGEE because updateSgee ran first, so its raw bytes are
    // compared and the loop stops. The pairs checked above already prove that such a request
    // exists.
    for (const legacysim::NspMessage& request : rig.watch().requests())
        if (request.id == 11 && request.subId == 24) {
            EXPECT_EQ(finalizePayload(rig.address("GpsSGEE"), checksumOf(gps)), request.data);
            break;
        }
    // The timeout is logged in milliseconds, 30000 being the 30 s; the second check rules out that
    // either file was written with the longer one.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "NspTaskWritePmemRaw: setting timeout 30000"));
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_TRACE, "NspTaskWritePmemRaw: setting timeout 200000"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "MoaDevice::updateSgeeFile: found sgee area named GlonassSGEE"));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_INFO, "MoaDevice::updateSgeeFile: succeeded to location " +
                                            std::to_string(rig.address("GlonassSGEE"))));
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_INFO, "checksums matches"));
}

// A file longer than the area is cut to the area's Size, while the finalize names the whole
// file. The new checksum stays out of the driver's cached table.
TEST(MoaEphemerisSim, LongFileIsCutToSize) {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    // The index depends on the order namedAreas returns, and the size must be changed before the
    // rig is built from the list.
    areas[6].size = 1000;  // GpsSGEE
    MoaAreaWatch rig(areas);
    ASSERT_TRUE(rig.found.device);
    bool found = false;
    // This lookup makes the driver cache the table before the update. Without it the cached
    // checksum read further down would have no earlier state to show.
    rig.device().getBinaryAreaInfo("GpsSGEE", found);
    ASSERT_TRUE(found);

    const Bytes file = ephemerisFile(1500, 3);
    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().updateSgee(file.data(), static_cast<std::uint32_t>(file.size())));
    // The read goes 500 bytes past the area's Size of 1000: the first 1000 bytes are the file's,
    // and the rest must be untouched.
    const Bytes area = rig.at("GpsSGEE", 1500);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 1000), Bytes(area.begin(), area.begin() + 1000));
    EXPECT_EQ(Bytes(500, 0xFF), Bytes(area.begin() + 1000, area.end()));
    ASSERT_EQ(1u, rig.finalizes().size());
    // The checksum covers all 1500 bytes although 1000 were stored.
    EXPECT_EQ(checksumOf(file), rig.finalizes()[0].second);

    std::string cached;
    // With false the driver answers from the table cached before the update, so the old zeros
    // remain. With true it asks the watch again and gets the text the finalize delivered, which is
    // the checksum of the whole file and not of the stored part.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().getBinAreaChecksum("GpsSGEE", false, cached));
    EXPECT_EQ(std::string(64, '0'), cached);
    std::string fresh;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().getBinAreaChecksum("GpsSGEE", true, fresh));
    EXPECT_EQ(checksumOf(file), fresh);
}

// The watch's checksum is its ChecksumDevice where the entry has one, else its Checksum; a
// match is logged and the file is written all the same.
TEST(MoaEphemerisSim, EqualChecksumsStillWrite) {
    const Bytes file = ephemerisFile(800, 5);
    const std::string same = checksumOf(file);
    const std::string other(64, 'E');
    struct Row {
        const char* what;
        std::string checksum;
        // "same" and "other" are markers, turned into the real checksums once the rig exists; null
        // leaves the entry without a ChecksumDevice.
        const char* checksumDevice;  // none when null
        bool matches;
    };
    // The last two rows give the two fields opposite values. A driver that looked at Checksum
    // first would miss the match in the second row and report a false one in the third.
    const std::vector<Row> rows = {
        {"Checksum equal", same, nullptr, true},
        {"ChecksumDevice equal", other, "same", true},
        {"ChecksumDevice differs", same, "other", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
        areas[7].checksum = row.checksum;  // GlonassSGEE
        MoaAreaWatch rig(areas);
        ASSERT_TRUE(rig.found.device);
        // The value has to be in place before updateGlonass, which reads the table it compares
        // against.
        if (row.checksumDevice)
            rig.watch().binaryAreas().setChecksumDevice(
                "GlonassSGEE", std::string(row.checksumDevice) == "same" ? same : other);
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK,
                  rig.device().updateGlonass(file.data(), static_cast<std::uint32_t>(file.size())));
        EXPECT_EQ(row.matches,
                  LogCapture::has(LOG_LEVEL_INFO, "MoaDevice::updateSgeeFile: checksums matches"));
        EXPECT_EQ(file, rig.at("GlonassSGEE", file.size()));
        // A match saves neither the write nor the finalize.
        EXPECT_EQ(1u, rig.finalizes().size());
    }
}

// An area the table does not list, or lists without address or size, gets nothing; failed
// writes and finalizes give their lines and mapped results.
TEST(MoaEphemerisSim, Failures) {
    const Bytes file = ephemerisFile(100, 9);
    const auto size = static_cast<std::uint32_t>(file.size());
    {
        MoaAreaWatch rig(moatest::namedAreasWithout("GpsSGEE"));
        ASSERT_TRUE(rig.found.device);
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().updateSgee(file.data(), size));
        EXPECT_EQ(0u, rig.watch().count(11, 22));
        EXPECT_EQ(0u, rig.watch().count(11, 24));
        // The table was read, and not kept.
        EXPECT_EQ(1u, rig.watch().count(11, 33));
        std::string checksum;
        // The false allows a cached table, yet the count of table reads rises from 1 to 2, because
        // the refused update left none to answer from.
        EXPECT_EQ(DEVICE_RESULT_OK, rig.device().getBinAreaChecksum("Routes", false, checksum));
        EXPECT_EQ(2u, rig.watch().count(11, 33));
    }
    {
        std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
        // One area loses its size and the other its address, so each missing value is shown to be
        // enough for a refusal.
        areas[6].size = 0;
        areas[7].address = 0;
        MoaAreaWatch rig(areas);
        ASSERT_TRUE(rig.found.device);
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().updateSgee(file.data(), size));
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().updateGlonass(file.data(), size));
        EXPECT_EQ(0u, rig.watch().count(11, 22));
    }
    {
        MoaAreaWatch rig;
        ASSERT_TRUE(rig.found.device);
        LogCapture log;
        // The three failures follow the order of an update's requests: table read (33), write
        // (22), finalize (24). Each flag is cleared before the next is set, so that the update
        // gets as far as the request under test.
        rig.watch().setErrorFlags(11, 33, moatest::kErrorFailed);
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().updateSgee(file.data(), size));
        rig.watch().setErrorFlags(11, 33, 0);

        rig.watch().setErrorFlags(11, 22, moatest::kErrorFailed);
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().updateSgee(file.data(), size));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    "MoaDevice::updateSgeeFile: write failed: TASK_RESULT_ERROR"));
        // A failed write ends the update, so a partly written area is not finalized.
        EXPECT_EQ(0u, rig.watch().count(11, 24));
        rig.watch().setErrorFlags(11, 22, 0);

        // The write succeeds here and the finalize alone is refused. The watch's "not supported"
        // comes through as its own result instead of the general error.
        rig.watch().setErrorFlags(11, 24, moatest::kErrorNotSupported);
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, rig.device().updateGlonass(file.data(), size));
        EXPECT_TRUE(LogCapture::has(
            LOG_LEVEL_ERROR,
            "MoaDevice::updateSgeeFile: finalize failed: TASK_RESULT_NOT_SUPPORTED"));
        // The success line must be missing even for the last update, whose data did reach the
        // area: without the finalize it does not count as done.
        EXPECT_FALSE(LogCapture::has(LOG_LEVEL_INFO, "MoaDevice::updateSgeeFile: succeeded"));
    }
}
