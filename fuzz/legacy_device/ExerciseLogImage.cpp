// The image path of a watch's exercise logs over an image the input chooses: with an even
// first byte the rest is the external-flash volume itself, cut or padded to the volume's size;
// with an odd one it is the log file's bytes from the logger header on, in a volume made here,
// so that short files meet the log window. Every failure must be the loader's exception.
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/fat/FatFS.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

constexpr std::uint32_t kVolumeSize = 2 * 1024 * 1024;
constexpr std::uint32_t kLogAddress = 1000000;

class FuzzTarn : public TarnDevice {
public:
    explicit FuzzTarn(std::shared_ptr<Parley::NspHost> host)
        : TarnDevice(NspExtendedDeviceInfo(), std::move(host)) {
        mImageSize = kVolumeSize;
    }
    unsigned getExtFlashSize() override { return mImageOffset + kVolumeSize; }
};

// The definition of the logs: a periodic time and heart rate.
boost::property_tree::ptree options() {
    boost::property_tree::ptree log;
    log.put("<xmlattr>.version", "2.1");
    boost::property_tree::ptree time;
    time.put("id", 1);
    time.put("name", "Time");
    time.put("type", "uint32");
    log.add_child("training.periodic.sample", time);
    boost::property_tree::ptree hr;
    hr.put("id", 2);
    hr.put("name", "HR");
    hr.put("type", "uint8");
    log.add_child("training.periodic.sample", hr);
    boost::property_tree::ptree out;
    out.add_child("log", log);
    return out;
}

// A volume whose WRXPMEM.DAT holds `tail` behind the logger header's address; empty when the
// volume cannot be made.
std::vector<std::uint8_t> volumeWithLogFile(const std::uint8_t* tail, std::size_t size) {
    std::vector<std::uint8_t> volume(kVolumeSize, 0);
    Vellum::FatFS fat(volume.data(), volume.size());
    if (!fat.format()) return {};
    auto file = fat.create("WRXPMEM.DAT");
    if (!file) return {};
    static const std::vector<std::uint8_t> empty(kLogAddress, 0xFF);
    file->write(empty.data(), empty.size());
    file->write(tail, size);
    file->close();
    return volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size == 0) return 0;
    FuzzTarn device(std::make_shared<Parley::NspHost>());
    device.setOptions(options());
    std::vector<std::uint8_t> volume;
    if (data[0] & 1)
        volume = volumeWithLogFile(data + 1, size - 1);
    else
        volume.assign(data + 1, data + size);
    if (device.setExtFlash(volume.data(), static_cast<std::uint32_t>(volume.size())) !=
        DEVICE_RESULT_OK)
        return 0;
    boost::property_tree::ptree out;
    try {
        device.loadExerciseLogsDump(out);
    } catch (const std::exception&) {
        // A bad image is the loader's or the parser's error, never a crash.
    }
    return 0;
}
