/*
 * Drives WrenCustomModeConverter from a device tree to its binary image, its printed dump and the
 * optional dialgram.xml export. Tests place a tree in the converter through Access, call
 * writeImage, and then read the result with getBinary and getBinarySize or by streaming the
 * converter. The export depends on a process-wide switch and writes into the current directory, so
 * those tests run in a child process inside a scratch directory and report back through a returned
 * string.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../support/FakeNspDevice.h"
#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"

namespace {

using namespace bxmltest;
using Parley::Wren::kCustomModeImageSize;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
namespace fs = boost::filesystem;

// A device tree whose image is `size` bytes: the root container and one string record.
ptree treeOfImageSize(std::uint32_t size) {
    // The container header takes 4 bytes and the string fills the rest, so size 32 needs a
    // "string28" record. The size must be at least 4, or the unsigned subtraction wraps.
    ptree tree;
    addContainer(tree, "DEVICE_CUSTOM", {{"NAME", "string" + std::to_string(size - 4), "x"}});
    return tree;
}

// The limit is exclusive: an image exactly as long as the buffer counts as not fitting. An image
// that is too long reports the buffer size, not the length it would have needed, so 50000 comes
// back as kCustomModeImageSize.
TEST(WrenCustomModeConverterTest, ImageFitsWhenShorterThanTheBuffer) {
    legacysupport::FakeNspDevice device("Wren");
    const struct {
        std::uint32_t image;
        bool fits;
        std::uint32_t size;
    } cases[] = {
        {32, true, 32},
        {kCustomModeImageSize - 1, true, kCustomModeImageSize - 1},
        {kCustomModeImageSize, false, kCustomModeImageSize},
        {kCustomModeImageSize + 1, false, kCustomModeImageSize},
        {50000, false, kCustomModeImageSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        WrenCustomModeConverter converter(&device, "");
        Access::deviceTree(converter) = treeOfImageSize(c.image);
        EXPECT_EQ(Access::writeImage(converter), c.fits);
        EXPECT_EQ(converter.getBinarySize(), c.size);
    }
}

TEST(WrenCustomModeConverterTest, ImageIsTheWritersBytes) {
    legacysupport::FakeNspDevice device("Wren");
    WrenCustomModeConverter converter(&device, "log");
    Access::deviceTree(converter) = exampleTwoTree();
    ASSERT_TRUE(Access::writeImage(converter));
    const Bytes image(converter.getBinary(), converter.getBinary() + converter.getBinarySize());
    EXPECT_EQ(hex(image), hex(fromHex(kExampleTwo)));

    // Written again from the start with the converter's UTF-8 flag.
    ptree name;
    // The second image is 8 bytes, not appended to the earlier 32: a 4-byte header whose length
    // field is 04 00, then the two UTF-8 bytes padded with zeros to the width of 4.
    addContainer(name, "SPORT_MODE_SETTING_NAME_LEN64",
                 {{"SPORT_MODE_SETTING_NAME_LEN64", "string4", "\xC3\xA4"}});
    Access::deviceTree(converter) = name;
    Access::setUtf8(converter, true);
    ASSERT_TRUE(Access::writeImage(converter));
    EXPECT_EQ(hex(Bytes(converter.getBinary(), converter.getBinary() + converter.getBinarySize())),
              "15 02 04 00 C3 A4 00 00");
}

// Both heading lines are filled with dashes to the 65 columns of the closing rule: 35 + 30 and 39
// + 26. With no image written, no hex rows appear between the last heading and that rule.
TEST(WrenCustomModeConverterTest, DumpOfAFreshConverterHasNoImage) {
    legacysupport::FakeNspDevice device("Wren");
    const WrenCustomModeConverter converter(&device, "");
    std::ostringstream dump;
    dump << converter;
    EXPECT_EQ(dump.str(), "CUSTOM MODE TREE IN DEVICE FORMAT: " + std::string(30, '-') + "\n" +
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" +
                              "CUSTOM MODE TREE IN BINARY XML FORMAT: " + std::string(26, '-') +
                              "\n" + std::string(65, '-') + "\n");
}

TEST(WrenCustomModeConverterTest, DumpShowsTreeAndImage) {
    legacysupport::FakeNspDevice device("Wren");
    WrenCustomModeConverter converter(&device, "");
    Access::deviceTree(converter) = exampleTwoTree();
    ASSERT_TRUE(Access::writeImage(converter));
    std::ostringstream dump;
    dump << converter;
    const std::string text = dump.str();
    // The 32 bytes make exactly two rows of 16, each with a trailing space. The length fields
    // nest: 1c is 28, the bytes after the first header, and 18 is 24, those after the second.
    EXPECT_NE(text.find("<NAME>RULEIDX</NAME>"), std::string::npos) << text;
    EXPECT_NE(text.find("00000000: 03 00 1c 00 00 01 18 00 0b 01 02 00 02 00 01 01 \n"
                        "00000010: 0e 00 0c 01 0a 00 0d 01 06 00 05 00 01 00 00 00 \n" +
                        std::string(65, '-') + "\n"),
              std::string::npos)
        << text;
}

// The process-wide switches are never turned off: the tests that turn one on run in a child
// process, which reports a failure by its exit status and standard error.
template <typename Check>
void inChildProcess(Check check) {
    // In this style the child starts the test binary anew and runs the test from its beginning, so
    // anything before this call happens there too. A failed EXPECT inside the check would not
    // reach the parent, which is why checks return text. The check has returned before std::exit
    // runs, so its local objects, such as the scratch directory, are destroyed first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = check();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fresh current directory for the export, removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory()
        : mPath(fs::temp_directory_path() / fs::unique_path("kdx-dialgram-%%%%%%%%")) {
        fs::create_directories(mPath);
        fs::current_path(mPath);
    }
    ~ScratchDirectory() {
        boost::system::error_code error;
        // Leave the directory before deleting it, since some platforms refuse to remove the
        // current one. The error_code overloads keep failures from throwing out of the destructor.
        fs::current_path(fs::temp_directory_path(), error);
        fs::remove_all(mPath, error);
    }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

std::string fileText(const fs::path& path) {
    // Binary mode keeps line ends as written. A file that can't be opened reads as empty text, so
    // a missing export shows up as a mismatch.
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WrenCustomModeConverterTest, SwitchesStartOff) {
    EXPECT_FALSE(Parley::Wren::addDeveloperDebugDisplays);
    EXPECT_FALSE(Parley::Wren::exportDialgramXml);
    inChildProcess([] {
        Parley::Wren::activateDeveloperDebugDisplays();
        if (!Parley::Wren::addDeveloperDebugDisplays) return std::string("developer displays off");
        if (Parley::Wren::exportDialgramXml) return std::string("export turned on as well");
        return std::string();
    });
}

TEST(WrenCustomModeConverterTest, ExportWritesTheDialgramFormBesideTheImage) {
    inChildProcess([] {
        ScratchDirectory scratch;
        Parley::Wren::activateExportDialgram();
        legacysupport::FakeNspDevice device("Wren");
        WrenCustomModeConverter converter(&device, "");
        Access::deviceTree(converter) = exampleTwoTree();
        const ptree before = exampleTwoTree();
        // Every return in the lambda must have the same type for deduction to work, hence the
        // std::string around plain literals.
        if (!Access::writeImage(converter)) return std::string("image did not fit");
        if (converter.getBinarySize() != 32) return std::string("image size changed");
        // The export turns records into text, so it must work on something other than the device
        // tree, which has to keep its records.
        if (xml(Access::deviceTree(converter)) != xml(before)) return std::string("tree changed");

        ptree expected;
        ptree& modes = addNode(addNode(expected, "DEVICE_CUSTOM"), "EXERCISE_MODES");
        // This node keeps its plain text, while the rule's three numbers become items matching the
        // last six image bytes, 05 00 01 00 00 00.
        addNode(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
        addNode(addNode(addNode(modes, "EXERCISE_MODES_MODE"), "EXERCISE_MODES_RULES"),
                "EXERCISE_MODES_RULE", "5; 1; 0;");
        const std::string text = fileText(scratch.path() / "dialgram.xml");
        if (text != xml(expected)) return "dialgram.xml holds:\n" + text;
        if (std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()) != 1)
            return std::string("more than the one file");
        return std::string();
    });
}

TEST(WrenCustomModeConverterTest, ExportHappensAlsoWhenTheImageDoesNotFit) {
    inChildProcess([] {
        ScratchDirectory scratch;
        Parley::Wren::activateExportDialgram();
        legacysupport::FakeNspDevice device("Wren");
        WrenCustomModeConverter converter(&device, "");
        Access::deviceTree(converter) = treeOfImageSize(kCustomModeImageSize);
        if (Access::writeImage(converter)) return std::string("reported a fit");
        if (converter.getBinarySize() != kCustomModeImageSize) return std::string("wrong size");
        ptree expected;
        // The width is the full image size less the 4-byte header, 10240 - 4 = 10236, yet the
        // value is written without padding.
        addNode(expected, "DEVICE_CUSTOM", "BXML_STRING_10236:\"x\";");
        const std::string text = fileText(scratch.path() / "dialgram.xml");
        if (text != xml(expected)) return "dialgram.xml holds:\n" + text;
        return std::string();
    });
}

// CI runs as root, past file permissions: a directory of that name makes the file uncreatable.
TEST(WrenCustomModeConverterTest, UncreatableExportChangesNothing) {
    inChildProcess([] {
        ScratchDirectory scratch;
        fs::create_directory(scratch.path() / "dialgram.xml");
        Parley::Wren::activateExportDialgram();
        legacysupport::FakeNspDevice device("Wren");
        // One size that fits and one that doesn't: a failed export must alter neither result, nor
        // the reported size.
        for (const std::uint32_t size : {32u, kCustomModeImageSize}) {
            WrenCustomModeConverter converter(&device, "");
            Access::deviceTree(converter) = treeOfImageSize(size);
            if (Access::writeImage(converter) != (size < kCustomModeImageSize))
                return "wrong result for " + std::to_string(size);
            if (converter.getBinarySize() != size) return "wrong size for " + std::to_string(size);
        }
        if (!fs::is_directory(scratch.path() / "dialgram.xml") ||
            !fs::is_empty(scratch.path() / "dialgram.xml"))
            return std::string("the directory was touched");
        if (std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()) != 1)
            return std::string("a file was left beside it");
        return std::string();
    });
}

}  // namespace
