// The short POI names of a Moa watch: 15 bytes, cut within a character only where the watch
// has no UTF-8 or the caller asks for a plain byte cut.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

std::unique_ptr<MoaDevice> moaWith(std::uint8_t major, std::uint8_t minor) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Moa", 3);
    info.swVersion = NspVersion(major, minor, 0);
    info.maxDataSize = 1024;
    return std::make_unique<MoaDevice>(info, std::make_shared<Parley::NspHost>());
}

}  // namespace

TEST(MoaPoiName, FifteenBytesWithAndWithoutTheUtf8Test) {
    const auto utf8 = moaWith(2, 4);
    const auto plain = moaWith(1, 3);
    ASSERT_TRUE(utf8->supportsUtf8Encoding());
    ASSERT_FALSE(plain->supportsUtf8Encoding());
    struct Row {
        const char* what;
        std::string name;
        std::string utf8Cut;  // the one-text form on a UTF-8 watch
        std::string byteCut;  // the one-text form without UTF-8, and the two-text form always
    };
    const Row rows[] = {
        {"short", "Hut", "Hut", "Hut"},
        {"ASCII", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"two bytes across the cut", "ABCDEFGHIJKLMN\xC3\xA9Z", "ABCDEFGHIJKLMN",
         "ABCDEFGHIJKLMN\xC3"},
        {"three bytes across the cut", "ABCDEFGHIJKLM\xE2\x82\xAC", "ABCDEFGHIJKLM",
         "ABCDEFGHIJKLM\xE2\x82"},
        {"ending at the cut", "ABCDEFGHIJKLM\xC3\xA9", "ABCDEFGHIJKLM\xC3\xA9",
         "ABCDEFGHIJKLM\xC3\xA9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.utf8Cut, utf8->getShortPoiName(row.name));
        EXPECT_EQ(row.byteCut, plain->getShortPoiName(row.name));
        // The first text is the name; the second changes nothing.
        for (const auto& device : {utf8.get(), plain.get()}) {
            EXPECT_EQ(row.byteCut, device->getShortPoiName(row.name, "Another text, long"));
            EXPECT_EQ(row.byteCut, device->getShortPoiName(row.name, ""));
        }
    }
}
