#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

class NspEndDevice;

namespace Parley {
namespace Wren {

// The size of the image buffer, and the writer's limit: an image fits when it is shorter.
constexpr std::uint32_t kCustomModeImageSize = 10240;

// Process-wide switches, off unless someone turns them on; never turned off again.
extern bool addDeveloperDebugDisplays;
extern bool exportDialgramXml;
void activateDeveloperDebugDisplays();
void activateExportDialgram();

struct WrenCustomModeConverterTestAccess;

// Carries a watch's custom modes between the service tree and the BXml image that the watch
// stores, through the device tree. One converter serves one save or load on its caller's
// thread; the device is not owned and must outlive it.
class WrenCustomModeConverter {
public:
    WrenCustomModeConverter(NspEndDevice* device, std::string name);
    ~WrenCustomModeConverter();
    WrenCustomModeConverter(const WrenCustomModeConverter&) = delete;
    WrenCustomModeConverter& operator=(const WrenCustomModeConverter&) = delete;

    // The image after a successful forward conversion, and its length (below the buffer size).
    const std::uint8_t* getBinary() const { return mpBinary.get(); }
    std::uint32_t getBinarySize() const { return mBinarySize; }

    friend std::ostream& operator<<(std::ostream& stream, const WrenCustomModeConverter& converter);

private:
    friend struct WrenCustomModeConverterTestAccess;

    // Writes mDeviceTree into the buffer; false when the image does not fit.
    bool convertDeviceTreeToBinary();

    std::map<std::uint32_t, std::uint16_t> mModeIndexById;
    std::map<std::uint16_t, std::uint32_t> mModeIdByIndex;
    boost::property_tree::ptree mDeviceTree;
    std::unique_ptr<std::uint8_t[]> mpBinary;
    std::uint32_t mBinarySize = 0;
    NspEndDevice* mpDevice;
    std::string mName;
    bool mUtf8 = false;
};

}  // namespace Wren
}  // namespace Parley
