// The Moa driver's area helpers without traffic: the size check, lookups in a given tree and
// the settings-tree road's bookkeeping.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/protocols/NspHost.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using testsupport::LogCapture;

namespace {

// The driver is built straight from a device record over a bare host, so a test picks the hardware
// major and sends no request to a watch.
std::unique_ptr<MoaDevice> moa(std::uint8_t hardwareMajor) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Moa", 3);
    info.hwVersion.major = hardwareMajor;
    info.maxDataSize = 1024;
    return std::make_unique<MoaDevice>(info, std::make_shared<Parley::NspHost>());
}

// A null name or checksum leaves that key out altogether instead of storing an empty text, so a
// test can describe an entry that lacks the field.
ptree entry(const char* name, const char* address, const char* size, const char* checksum) {
    ptree area;
    if (name) area.put("Name", name);
    area.put("Address", address);
    area.put("Size", size);
    if (checksum) area.put("Checksum", checksum);
    return area;
}

ptree table(std::initializer_list<ptree> entries) {
    ptree areas;
    // add_child appends another child even when the key already exists, so several BinaryDataArea
    // entries can stand side by side; put_child would replace the first one instead.
    for (const ptree& area : entries) areas.add_child("BinaryDataArea", area);
    ptree tree;
    tree.put_child(MoaDevice::kBinaryDataAreasKey, areas);
    return tree;
}

}  // namespace

// No size the watch reports may exceed its external flash, which the hardware decides.
TEST(MoaAreas, WatchSizesAreCheckedAgainstTheExternalFlash) {
    struct Row {
        std::uint8_t major;
        std::uint64_t size;
        bool valid;
    };
    // Each limit is tried at its exact value and one byte above. 0x100000000 would become 0 if it
    // were cut to 32 bits and would then pass, so that row holds the check to the full 64-bit
    // size.
    for (const Row& row : {Row{64, 0, true}, Row{64, 4194304, true}, Row{64, 4194305, false},
                           Row{66, 8388608, true}, Row{66, 8388609, false},
                           Row{66, 0x100000000ull, false}, Row{66, ~std::uint64_t{0}, false}}) {
        SCOPED_TRACE(row.size);
        // The count must start from zero for each row: the fourth row expects no line although the
        // third has just logged one.
        LogCapture log;
        // The temporary driver is created and destroyed within this statement, so the count below
        // also covers anything logged while it is made or torn down.
        EXPECT_EQ(row.valid, moa(row.major)->isValidWatchSize(row.size));
        EXPECT_EQ(row.valid ? 0u : 1u, LogCapture::total());
    }
}

// Lookups in a given tree: without a table, without a match, and the copying form.
TEST(MoaAreas, LookupsInAGivenTree) {
    LogCapture log;
    ptree empty;
    // Starting from true shows that the lookup itself clears the flag.
    bool found = true;
    // On a miss the returned reference is the caller's own tree, not an empty one. Code that
    // writes through the result must check the flag first, or it changes the tree it searched.
    EXPECT_EQ(&empty, &MoaDevice::findBinaryArea(found, empty, "Routes"));
    EXPECT_FALSE(found);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "findBinaryArea: No BinaryDataAreas found."));
    EXPECT_TRUE(MoaDevice::getBinaryArea(empty, "Routes").empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "getBinaryArea: No BinaryDataAreas found."));

    ptree tree = table({entry("Routes", "10", "20", "A"), entry("Apps", "30", "40", "B")});
    // The reference points into the tree: the put below turns "B" into "C" in place, and the later
    // lookup reads "C" back.
    ptree& apps = MoaDevice::findBinaryArea(found, tree, "Apps");
    ASSERT_TRUE(found);
    apps.put("Checksum", "C");
    EXPECT_EQ("C", MoaDevice::getBinaryArea(tree, "Apps").get<std::string>("Checksum"));
    // Names match exactly.
    MoaDevice::findBinaryArea(found, tree, "apps");
    // The flag was still true from the "Apps" lookup, so a miss has to reset it.
    EXPECT_FALSE(found);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "findBinaryArea: no such area found (apps)."));
    EXPECT_TRUE(MoaDevice::getBinaryArea(tree, "apps").empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "getBinaryArea: no such area found (apps)."));
}

// The settings-tree road marks an area's file with a server checksum of "F"s, and an area
// the table lacks is refused.
TEST(MoaAreas, SetBinaryAreaFile) {
    auto device = moa(66);
    ptree tree = table({entry("Routes", "10", "20", "A")});
    // The test creates no file at this path; the call is judged by what it leaves in the tree
    // entry.
    EXPECT_EQ(DEVICE_RESULT_OK, device->setBinaryAreaFile(tree, "Routes", "/tmp/routes.bin"));
    bool found = false;
    const ptree& routes = MoaDevice::findBinaryArea(found, tree, "Routes");
    EXPECT_EQ("/tmp/routes.bin", routes.get<std::string>("PathToFile"));
    EXPECT_EQ(std::string(64, 'F'), routes.get<std::string>("ChecksumServer"));
    EXPECT_EQ(DEVICE_RESULT_ERROR, device->setBinaryAreaFile(tree, "Apps", "/tmp/apps.bin"));
    EXPECT_EQ(DEVICE_RESULT_ERROR, device->loadBinaryAreaToFile(tree, "Apps", "/tmp/apps.bin"));
}

// The listing prints the cached table's columns; a device tree without one prints nothing.
TEST(MoaAreas, PrintBinaryAreas) {
    // The subclass plants a table in the driver's cached tree, which spares the test a read from a
    // watch.
    class Listed : public MoaDevice {
    public:
        using MoaDevice::MoaDevice;
        void setTree(const ptree& tree) { mDeviceData = tree; }
    };
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Moa", 3);
    Listed device(info, std::make_shared<Parley::NspHost>());
    std::ostringstream captured;
    // std::cout must get its old buffer back before captured goes out of scope, or it would keep
    // pointing at a destroyed one. No ASSERT stands in between, since its early return would skip
    // the restore.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    LogCapture log;
    device.printBinaryAreas();
    ptree tree = table({entry("Routes", "10", "20", nullptr)});
    // The entry has no Checksum, so the "ABC" in the last column can come from ChecksumDevice
    // alone.
    tree.put("kfl.BinaryDataAreas.BinaryDataArea.ChecksumDevice", "ABC");
    device.setTree(tree);
    device.printBinaryAreas();
    std::cout.rdbuf(old);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "printBinaryAreas: No BinaryDataAreas found."));
    // The columns are 24, 11, 11 and 64 characters wide: "Routes" is 6 and 18 spaces, "10" is 2
    // and 9, "ABC" is 3 and 61. The text holds one listing, so the first call, without a table,
    // printed nothing.
    const std::string expected =
        "\n" + std::string("Name:") + std::string(19, ' ') + "Address:" + std::string(3, ' ') +
        "Size:" + std::string(6, ' ') + "Checksum:\n" + "Routes" + std::string(18, ' ') + "10" +
        std::string(9, ' ') + "20" + std::string(9, ' ') + "ABC" + std::string(61, ' ') + "\n";
    EXPECT_EQ(expected, captured.str());
}
