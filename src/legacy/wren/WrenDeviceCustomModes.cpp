// The Wren custom-modes and apps areas: the BXml image of the tree road, and both areas on the
// JSON road through the binary-area converters.
#include <cstdint>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/ModeAppsToSave.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

using Parley::Wren::taskName;

// The area's image may be written when the converter made it one block from the start.
bool oneBlockFromStart(const std::vector<unsigned char>& image,
                       const std::vector<Vellum::BinaryBlockInfo>& blocks) {
    // The callers send the image as a single run of bytes to the area's start address, so a second
    // block, or one at another offset, could not be placed correctly. An empty block list fails
    // the size test, which also keeps blocks[0] from being read out of range.
    return blocks.size() == 1 && blocks[0].offset == 0 && image.size() >= blocks[0].size;
}

// An announced part lies inside the area. The sizes come from the watch's own bytes (an apps
// table's last offset below its data offset gives a huge size), so the sum is taken in 64 bits.
bool insideArea(unsigned int offset, unsigned long length, unsigned long areaSize) {
    return std::uint64_t{offset} + std::uint64_t{length} <= std::uint64_t{areaSize};
}

}  // namespace

// Writes one memory area in two tasks, the raw bytes and then the finalize, and returns the raw
// task result, which callers turn into a DeviceResult themselves. failedStep picks their log text:
// 0 means the write failed, 1 means the finalize failed. It is also 1 after success, so it has a
// meaning only when the result is not TASK_RESULT_OK.
int WrenDevice::writeArea(std::uint32_t address, const unsigned char* data, std::uint32_t length,
                          int& failedStep) {
    Task::NSP::WritePmemRaw write(address, data, length, this);
    prepareMemoryTask(write);
    int result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        failedStep = 0;
        return result;
    }
    // The finalize gets only the start address and runs only after the write has succeeded, so a
    // failed write is never finalized.
    Task::NSP::WritePmemRawFinalize finalize(address, this);
    prepareTask(finalize, false);
    result = finalize.runTask();
    failedStep = 1;
    return result;
}

// Tree road: the converter builds the image and the shared writer sends it. The converter is a
// local that lives until the write has returned, so the pointer from getBinary is used only during
// its lifetime.
DeviceResult WrenDevice::saveCustomModes(const boost::property_tree::ptree& tree) {
    Parley::Wren::WrenCustomModeConverter converter(this, "");
    if (!converter.convertTreeToDevice(tree)) return DEVICE_RESULT_ERROR;
    return writeCustomModesToDevice(converter.getBinary(), converter.getBinarySize());
}

// Both roads end here, the tree overload and the JSON overload of saveCustomModes. A length equal
// to kCustomModesSize is accepted, one byte more is refused before any task runs. The check also
// comes before the length is narrowed to 32 bits.
DeviceResult WrenDevice::writeCustomModesToDevice(const unsigned char* data, unsigned long length) {
    if (length > kCustomModesSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::writeCustomModesToDevice: too long exercise config %lu bytes, "
                     "max %lu bytes",
                     length, kCustomModesSize);
        return DEVICE_RESULT_INVALID_INPUT;
    }
    int step = 0;
    const int result =
        writeArea(kCustomModesAddress, data, static_cast<std::uint32_t>(length), step);
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     step == 0 ? "WrenDevice::writeCustomModesToDevice: write failed: %s"
                               : "WrenDevice::writeCustomModesToDevice: finalize failed: %s",
                     taskName(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

// Reads the area in two parts, because the header has to be in the buffer before the position of
// the data can be worked out from it. Offsets in the buffer equal offsets in the area, which is
// what the converter's functions are given to work on.
DeviceResult WrenDevice::readCustomModesImage(std::vector<unsigned char>& buffer) {
    // Bytes that are not read stay 0xFF. The buffer has its full size even when a read fails, and
    // saveCustomModes passes it to isErased in one such case, so the fill must come before the
    // first possible return.
    buffer.assign(kCustomModesSize, 0xFF);
    const auto readPart = [&](unsigned int offset, unsigned long length) {
        // The bounds are checked before the read because the same offset and length also address
        // the buffer. A part running past the area would be written past the end of the vector.
        if (length == 0 || !insideArea(offset, length, kCustomModesSize))
            return DEVICE_RESULT_NOT_VALID_DATA;
        std::uint32_t count = 0;
        return readRawMemory(kCustomModesAddress + offset, buffer.data() + offset,
                             static_cast<std::uint32_t>(length), count);
    };
    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::CustomModesAreaConverter::getHeaderPosition(offset, length);
    DeviceResult result = readPart(offset, length);
    if (result != DEVICE_RESULT_OK) return result;
    Vellum::CustomModesAreaConverter::getDataPosition(buffer, offset, length);
    return readPart(offset, length);
}

// Reads and parses the modes, then fetches the apps only when the parsed modes refer to some. A
// failed read of the modes returns before the output is touched, while a failed read of the apps
// does not fail the call.
DeviceResult WrenDevice::loadCustomModes(ltjson::Json& modes) {
    std::vector<unsigned char> buffer;
    const DeviceResult result = readCustomModesImage(buffer);
    if (result != DEVICE_RESULT_OK) return result;

    modes = Vellum::CustomModesAreaConverter::parse(getModel(), buffer);
    if (Vellum::CustomModesAreaConverter::containsApps(modes)) {
        // Without the apps the modes still read; their app fields stay references.
        ltjson::Json apps;
        // The type is tested as well as the result, because loadApps can return OK without
        // assigning its output.
        if (loadApps(apps, false) == DEVICE_RESULT_OK && apps.type() == ltjson::Json::ARRAY &&
            !apps.array_items().empty())
            modes =
                Vellum::CustomModesAreaConverter::addAppsToCustomModes(modes, apps.array_items());
    }
    return DEVICE_RESULT_OK;
}

// Reads the apps area in three steps, each of which depends on the bytes fetched before it: the
// header gives the count, the offsets table gives the extent of the data, and the data completes
// the buffer for parse. The unique flag is handed on to parse unchanged.
DeviceResult WrenDevice::loadApps(ltjson::Json& apps, bool unique) {
    const std::string model = getModel();
    // The model named exactly "Wren" has its own apps address and area size; other models share
    // the second pair. saveCustomModes makes the same choice when it writes, and the two must stay
    // in step.
    const bool small = model == "Wren";
    const std::uint32_t address = small ? kWrenAppsAddress : kAppsAddress;
    const unsigned long areaSize = small ? kWrenAppsSize : kAppsSize;
    std::vector<unsigned char> buffer(areaSize, 0xFF);
    const auto read = [&](unsigned int offset, unsigned long length) {
        std::uint32_t count = 0;
        return readRawMemory(address + offset, buffer.data() + offset,
                             static_cast<std::uint32_t>(length), count);
    };

    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::AppsAreaConverter::getHeaderPosition(offset, length);
    if (length == 0 || !insideArea(offset, length, areaSize)) return DEVICE_RESULT_NOT_VALID_DATA;
    DeviceResult result = read(offset, length);
    if (result != DEVICE_RESULT_OK) return result;
    // With no apps there is no table to follow, so the result is an empty array and the later
    // reads are skipped.
    if (Vellum::AppsAreaConverter::getAppsCount(buffer) == 0) {
        apps = ltjson::Json(ltjson::Json::array());
        return DEVICE_RESULT_OK;
    }

    Vellum::AppsAreaConverter::getAppsOffsetsPosition(model, buffer, offset, length);
    if (length == 0 || !insideArea(offset, length, areaSize)) return DEVICE_RESULT_NOT_VALID_DATA;
    result = read(offset, length);
    if (result != DEVICE_RESULT_OK) return result;

    Vellum::AppsAreaConverter::getDataPosition(model, buffer, offset, length);
    // The bounds come before the zero test here, so a zero length with an offset beyond the area
    // is still reported as invalid data.
    if (!insideArea(offset, length, areaSize)) return DEVICE_RESULT_NOT_VALID_DATA;
    // No data to read counts as success, but apps keeps what the caller passed in, unlike the
    // empty array given for a count of 0.
    if (length == 0) return DEVICE_RESULT_OK;
    result = read(offset, length);
    if (result != DEVICE_RESULT_OK) return result;

    return Vellum::AppsAreaConverter::parse(model, buffer, unique, apps)
               ? DEVICE_RESULT_OK
               : DEVICE_RESULT_NOT_VALID_DATA;
}

// JSON road: everything that needs the watch's present content is read first, then the modes are
// written, then the apps if they need it. Each checksum is set only after its own area has been
// written and finalized, so an output left unassigned means that area was not saved by this call.
DeviceResult WrenDevice::saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                         std::string& appsChecksum) {
    const std::string model = getModel();
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    // Input the converter cannot build is refused before the watch is asked for anything.
    if (!Vellum::CustomModesAreaConverter::createBinary(model, modes, kCustomModesSize, image,
                                                        blocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveCustomModes: failed to create custom modes binary");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    // What the modes' JSON does not carry goes back as the watch holds it. Only an erased area
    // takes the JSON alone: a store that cannot be read, or kept whole, is left as it is.
    std::vector<unsigned char> asRead;
    // An invalid-data result is let through to the erased test because readCustomModesImage gives
    // it when the header announces a part outside the area, which need not mean that the area
    // holds anything. Other read errors never count as erased.
    const DeviceResult read = readCustomModesImage(asRead);
    const bool erased = (read == DEVICE_RESULT_OK || read == DEVICE_RESULT_NOT_VALID_DATA) &&
                        Vellum::CustomModesAreaConverter::isErased(asRead);
    if (!erased) {
        if (read != DEVICE_RESULT_OK) return read;
        if (!Vellum::CustomModesAreaConverter::keepsWhole(model, asRead)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice::saveCustomModes: the custom modes as read cannot be kept");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    } else {
        // An empty vector tells the second createBinary call that there is nothing to carry over.
        asRead.clear();
    }
    // Apps the modes show without their code are read again, before anything is written.
    Vellum::ModeAppsToSave toSave;
    // The callback lets modeAppsToSave read the watch's apps through loadApps. It fills toSave
    // with the modes to build from, the apps, and whether the apps have to be written.
    DeviceResult result = Vellum::modeAppsToSave(
        modes, [this](ltjson::Json& apps) { return loadApps(apps, false); }, toSave);
    if (result != DEVICE_RESULT_OK) return result;
    // The first build only tested the input. The image is built again from toSave.modes and the
    // bytes read from the watch, so the earlier result is dropped first.
    image.clear();
    blocks.clear();
    if (!Vellum::CustomModesAreaConverter::createBinary(model, toSave.modes, kCustomModesSize,
                                                        image, blocks, asRead)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveCustomModes: failed to create custom modes binary");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    if (!oneBlockFromStart(image, blocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveCustomModes: Invalid custom mode binary");
        return DEVICE_RESULT_ERROR;
    }
    result = writeCustomModesToDevice(image.data(), image.size());
    if (result != DEVICE_RESULT_OK) return result;
    // The checksum covers exactly the bytes that were sent, over the image's full size.
    modesChecksum = Util::calcChecksum(image.data(), image.size());
    // When the apps need no writing, the call succeeds with appsChecksum left as the caller passed
    // it.
    if (!toSave.writeApps) return DEVICE_RESULT_OK;
    const std::vector<ltjson::Json>& apps = toSave.apps;

    const bool small = model == "Wren";
    const std::uint32_t address = small ? kWrenAppsAddress : kAppsAddress;
    const unsigned long areaSize = small ? kWrenAppsSize : kAppsSize;
    std::vector<unsigned char> appsImage;
    std::vector<Vellum::BinaryBlockInfo> appsBlocks;
    // The modes are already on the watch at this point and modesChecksum is set; an error return
    // from here on concerns the apps alone.
    if (!Vellum::AppsAreaConverter::createBinary(model, apps, areaSize, appsImage, appsBlocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveCustomModes: Failed to create apps binary");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    if (!oneBlockFromStart(appsImage, appsBlocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveCustomModes: Invalid apps binary");
        return DEVICE_RESULT_ERROR;
    }
    int step = 0;
    const int written =
        writeArea(address, appsImage.data(), static_cast<std::uint32_t>(appsImage.size()), step);
    if (written != Task::TASK_RESULT_OK) {
        ____debugOut(
            LOG_LEVEL_ERROR, __FILE__, __LINE__,
            step == 0 ? "WrenDevice::saveCustomModes: Failed to write apps binary: %s"
                      : "WrenDevice::saveCustomModes: Failed to finalize apps binary writing: %s",
            taskName(written));
        return taskResultToDeviceResult(written);
    }
    appsChecksum = Util::calcChecksum(appsImage.data(), appsImage.size());
    return DEVICE_RESULT_OK;
}
