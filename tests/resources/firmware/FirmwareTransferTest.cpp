// What the transfer resource reads from an image: its format, descriptor and package id.
#include "resources/firmware/FirmwareTransfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KDX {
namespace {

// A format-1 header: name, version 2.14.3.7, kind 'r', package id.
std::vector<std::uint8_t> namedImage(const std::string& name, std::uint32_t packageId,
                                     std::size_t size = 64) {
    std::vector<std::uint8_t> data(size, 0xAA);
    const char magic[] = "KOF1";
    std::copy(magic, magic + 4, data.begin());
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(packageId >> (8 * i));
    if (size < 41) return data;
    std::fill(data.begin() + 16, data.begin() + 32, 0);
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 16),
              data.begin() + 16);
    data[32] = 2;
    data[33] = 14;
    data[34] = 3;
    data[35] = 0;
    data[36] = 7;
    data[37] = data[38] = data[39] = 0;
    data[40] = 'r';
    return data;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(FirmwareTransferImage, DescriptorAndPackageIdComeFromTheHeaderOrTheFileName) {
    struct Case {
        const char* what;
        std::string uri;
        std::vector<std::uint8_t> data;
        std::uint8_t format;
        std::string descriptor;
        std::uint32_t packageId;
    };
    const Case cases[] = {
        {"format 2 by file name", "file:///tmp/pkg-00001234.img", bytes("KOF2......"), 2,
         "pkg-00001234", 0x1234},
        {"format 1 header", "file:///tmp/x-9.img", namedImage("ABC", 42), 1,
         "ABC-fw_2.14.3.7-r-0000002a", 42},
        {"full name field", "/tmp/y.img", namedImage("ABCDEFGHIJKLMNOP", 0xdeadbeef), 1,
         "ABCDEFGHIJKLMNOP-fw_2.14.3.7-r-deadbeef", 0xdeadbeef},
        // Too short for the name: the descriptor from the file, the id still from the header.
        {"format 1 of 30 bytes", "C:\\images\\short-ff.kof", namedImage("ABC", 77, 30), 1,
         "short-ff", 77},
        {"format 1 of 6 bytes", "/tmp/tiny-10.img", bytes("KOF1ab"), 1, "tiny-10", 0},
        {"no dash", "/tmp/plain.img", bytes("KOF3xx"), 3, "plain", 0},
        {"not a number", "/tmp/pkg-zz.img", bytes("KOF3xx"), 3, "pkg-zz", 0},
        {"not KOF", "/tmp/pkg-12.img", bytes("KOX2......"), 0, "pkg-12", 0x12},
        {"four bytes", "/tmp/pkg-12.img", bytes("KOF2"), 0, "pkg-12", 0x12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format, FirmwareTransfer::getKOFFormat(c.data)) << c.what;
        EXPECT_EQ(c.descriptor, FirmwareTransfer::getDescriptor(c.uri, c.data)) << c.what;
        EXPECT_EQ(c.packageId, FirmwareTransfer::getPackageId(c.uri, c.data)) << c.what;
    }
}

}  // namespace
}  // namespace KDX
