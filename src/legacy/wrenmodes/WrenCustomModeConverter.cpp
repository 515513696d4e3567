/*
 * Writes the device tree as a BXml image into a buffer of fixed size, and can print both forms for
 * debugging. mDeviceTree has to be built before convertDeviceTreeToBinary runs; that call sets
 * mBinarySize, which the stream operator then uses as the length of its hex dump.
 */
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

#include <boost/property_tree/xml_parser.hpp>

#include <ostream>
#include <string>

#include "core/common/FileDumps.h"
#include "core/common/FileReplace.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace Parley {
namespace Wren {

// Plain bools without a lock: set them before another thread may read them.
bool addDeveloperDebugDisplays = false;
bool exportDialgramXml = false;

void activateDeveloperDebugDisplays() { addDeveloperDebugDisplays = true; }
void activateExportDialgram() { exportDialgramXml = true; }

namespace {
constexpr const char* kDialgramFile = "dialgram.xml";
}  // namespace

WrenCustomModeConverter::WrenCustomModeConverter(NspEndDevice* device, std::string name)
    : WrenDisplayBuilder(device),
      mpBinary(std::make_unique<std::uint8_t[]>(kCustomModeImageSize)),
      mName(std::move(name)) {}

WrenCustomModeConverter::~WrenCustomModeConverter() = default;

bool WrenCustomModeConverter::convertDeviceTreeToBinary() {
    const BXmlConverter converter{mUtf8, "", &BXmlTagMapping::shared(), &BXmlIdMapping::shared()};
    // The size is stored even when the image did not fit, and is then the full 10240.
    mBinarySize = converter.convertTreeToBinary(mDeviceTree, mpBinary.get(), kCustomModeImageSize);

    if (exportDialgramXml) {
        // A copy, so that mDeviceTree stays the tree from which the image was written.
        boost::property_tree::ptree dialgram = mDeviceTree;
        converter.convertTreeToDialgramXml(dialgram);
        // A debugging aid: a file that cannot be written is passed over.
        try {
            Util::replaceFile(
                kDialgramFile,
                [&dialgram](std::ostream& stream) { Util::streamDumpTree(stream, dialgram); },
                std::ios::openmode{});
        } catch (const boost::property_tree::xml_parser_error&) {
        }
    }
    // A result equal to the limit is the writer's overflow signal.
    return mBinarySize < kCustomModeImageSize;
}

std::ostream& operator<<(std::ostream& stream, const WrenCustomModeConverter& converter) {
    // Each heading and its dashes make 65 characters (35 + 30, then 39 + 26), as wide as the
    // closing rule.
    stream << "CUSTOM MODE TREE IN DEVICE FORMAT: " << std::string(30, '-') << std::endl;
    Util::streamDumpTree(stream, converter.mDeviceTree);
    stream << "CUSTOM MODE TREE IN BINARY XML FORMAT: " << std::string(26, '-') << std::endl;
    Util::streamDumpHex(stream, converter.mpBinary.get(), converter.mBinarySize, 0);
    stream << std::string(65, '-') << std::endl;
    return stream;
}

}  // namespace Wren
}  // namespace Parley
