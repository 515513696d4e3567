/*
 * Pins down the byte layout of the NSP device records and the names that select a protocol host.
 * Raw buffers are copied over the record structs and read back through their members, so field
 * order, padding and byte order are all part of what is checked. The host checks tell the concrete
 * types apart by dynamic casts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

// Needs at most 16 bytes, or the copy runs past the field. Zeroing first pads shorter texts, while
// a full 16 bytes leave no terminating zero.
void putText(char (&field)[16], const std::string& bytes) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, bytes.data(), bytes.size());
}

TEST(NspDeviceInfo, TextsEndAtTheFirstZeroOrFillAllSixteenBytes) {
    struct Case {
        std::string bytes;
        std::string rendered;
    };
    // Texts with inner zeros pass their length, or the string would end at the first zero.
    // "1234\0" and "5678" are separate pieces because \056 in one literal would be read as a
    // single octal escape.
    const std::vector<Case> cases = {
        {"BSL", "BSL"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {std::string("12345678\0\0\0\0\0\0\0\0", 16), "12345678"},
        {std::string("1234\0"
                     "5678",
                     9),
         "1234"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rendered);
        NspDeviceInfo info;
        putText(info.name, c.bytes);
        putText(info.serial, c.bytes);
        EXPECT_EQ(c.rendered, info.nameStr());
        EXPECT_EQ(c.rendered, info.serialStr());
    }
}

TEST(NspDeviceInfo, ExtendedRecordReadFromRawBytesGivesBackTheSameBytes) {
    std::vector<uint8_t> raw(48);
    std::memcpy(raw.data(), "Q26ABCDEFGHIJKLM", 16);  // name, all 16 bytes used
    std::memcpy(raw.data() + 16, "SN123456\0\0\0\0\0\0\0\0", 16);
    // Numbers are little-endian: 0x34, 0x12 gives 0x1234, and 0x00, 0x04, 0x00, 0x00 gives 0x400,
    // which is 1024. Three versions of 4 bytes and the data size fill bytes 32 to 47.
    const uint8_t tail[] = {1, 2, 0x34, 0x12, 3,    4,    0x78, 0x56,
                            5, 6, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00};
    std::memcpy(raw.data() + 32, tail, sizeof tail);

    NspExtendedDeviceInfo info;
    std::memcpy(&info, raw.data(), sizeof info);
    EXPECT_EQ("Q26ABCDEFGHIJKLM", info.nameStr());
    EXPECT_EQ("SN123456", info.serialStr());
    EXPECT_EQ(NspVersion(1, 2, 0x1234), info.swVersion);
    EXPECT_EQ(NspVersion(3, 4, 0x5678), info.hwVersion);
    EXPECT_EQ(NspVersion(5, 6, 0x0102), info.bslVersion);
    EXPECT_EQ(1024u, info.maxDataSize);

    std::vector<uint8_t> back(48);
    std::memcpy(back.data(), &info, sizeof info);
    EXPECT_EQ(raw, back);

    // The basic record is the first 40 bytes of the extended one.
    NspDeviceInfo basic;
    // These 40 bytes take in both texts and the software and hardware versions; bslVersion starts
    // at byte 40, just beyond them.
    std::memcpy(&basic, raw.data(), sizeof basic);
    EXPECT_EQ(0, std::memcmp(&basic, &info, sizeof basic));
}

TEST(DeviceManager, CreatesTheProtocolHostsByTheirExactNames) {
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<Parley::NspHost>(
                           DeviceManager::createProtocolHost("NspHost")));
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<Parley::CspHost>(
                           DeviceManager::createProtocolHost("CspHost")));
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<Parley::AcwHost>(
                           DeviceManager::createProtocolHost("AcwHost")));
    const auto plain = DeviceManager::createProtocolHost("ProtocolHost");
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<Parley::NspHost>(plain));
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<Parley::CspHost>(plain));
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<Parley::AcwHost>(plain));

    // A shortened name and one with a trailing space miss as well as the other spellings, so names
    // are neither completed nor trimmed.
    for (const char* name : {"nsphost", "NSPHOST", "", "Nsp", "NspHost "})
        EXPECT_EQ(nullptr, DeviceManager::createProtocolHost(name)) << '"' << name << '"';
}

}  // namespace
