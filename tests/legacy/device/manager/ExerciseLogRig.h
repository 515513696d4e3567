#pragma once

// Watches of the NSP family with exercise logs: an image layout like the Wren base's, catalogue
// options with the log definition, the log file in a FAT volume, and the slices of the same
// exercises.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/fat/FatImageSupport.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/ExerciseImage.h"
#include "legacy/logs/LogLibrary.h"

namespace exercisetest {

using boost::property_tree::ptree;
using legacysim::Bytes;

constexpr std::uint32_t kImageOffset = 0x40000;
constexpr std::uint32_t kVolumeSize = 0x3C0000;
constexpr std::uint32_t kExtFlashSize = 0x400000;

// The start times of the image's three exercises, oldest first.
inline std::vector<std::string> imageTimes() {
    return {"2016-05-01T08:30:00", "2016-05-02T09:30:00", "2016-05-03T10:30:00"};
}

// A watch of the family with the Wren base's image: a volume of 0x3C0000 bytes behind 0x40000.
class ImageTarn : public TarnDevice {
public:
    static constexpr const char* kClassName = "ImageTarn";
    ImageTarn(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
        : TarnDevice(std::move(host), cache) {
        mImageSize = kVolumeSize;
    }
    ImageTarn(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
        : TarnDevice(info, std::move(host)) {
        mImageSize = kVolumeSize;
    }
    unsigned getExtFlashSize() override { return kExtFlashSize; }

    // The image bytes, for the tests that look at the cache itself; empty without an image.
    std::vector<std::uint8_t> image() const {
        return mImage ? std::vector<std::uint8_t>(mImage.get(), mImage.get() + mImageBytes)
                      : std::vector<std::uint8_t>();
    }
    bool imageStale() const { return mImageStale; }
};

// Catalogue options: the log definition of the image's exercises, and "firmware.upload".
inline ptree logOptions(bool firmwareUpload) {
    ptree options;
    ptree log = testsupport::imageDefinition();
    log.put("<xmlattr>.type", "PMEM");
    options.add_child("log", log);
    if (firmwareUpload) options.put("firmware.upload", "");
    return options;
}

// A FAT volume of the image's size holding `file` as WRXPMEM.DAT, or no file at all.
inline Bytes logVolume(const Bytes* file) {
    fatsupport::ImageBuilder builder;
    const std::string image = builder.format("volume.img", kVolumeSize / 1024, "");
    if (file) builder.copyIn(image, "WRXPMEM.DAT", *file);
    Bytes bytes = fatsupport::readAll(image);
    bytes.resize(kVolumeSize, 0);
    return bytes;
}

// The volume with the image of the three exercises, built once.
inline const Bytes& fullVolume() {
    static const Bytes volume = [] {
        const Bytes file = testsupport::exerciseImage();
        return logVolume(&file);
    }();
    return volume;
}

// The external flash as the watch holds it: the volume at 0x40000, or at 0.
inline Bytes extFlash(const Bytes& volume, bool atOffset) {
    Bytes flash(atOffset ? kImageOffset : 0, 0);
    flash.insert(flash.end(), volume.begin(), volume.end());
    return flash;
}

// The slices of the image's exercises, the records of one exercise each.
inline std::vector<std::vector<Bytes>> exerciseSlices(int exercises = 3) {
    std::vector<std::vector<Bytes>> slices;
    for (int i = 0; i < exercises; ++i)
        slices.push_back(testsupport::exerciseRecords(
            static_cast<std::uint8_t>(1 + i % 28), static_cast<std::uint8_t>(8 + i % 12), i % 3));
    return slices;
}

// The start times of the logs in a loader's output, in order.
inline std::vector<std::string> logTimes(const ptree& out) {
    std::vector<std::string> times;
    for (const auto& child : out)
        if (child.first == "log") times.push_back(child.second.get("header.DateTime", "?"));
    return times;
}

// Stores entries of those start times for the device in the log library.
inline void storeLogs(EndDevice& device, const std::vector<std::string>& times) {
    for (const std::string& time : times) {
        ptree log;
        log.put(
            "LogTime",
            Util::TimeToString(
                boost::date_time::parse_delimited_time<boost::posix_time::ptime>(time, 'T'), true));
        Vellum::LogLibrary::appInstance()->addDeviceLog(device.getDeviceInfoTree(), log);
    }
}

// The addresses the computer asked in the reads of memory area `id` (11 for the raw log memory).
inline std::vector<std::uint32_t> readAddresses(const legacysim::SimWatch& watch, std::uint8_t id,
                                                std::uint8_t subId) {
    std::vector<std::uint32_t> addresses;
    for (const legacysim::NspMessage& request : watch.requests())
        if (request.id == id && request.subId == subId && request.data.size() >= 8)
            addresses.push_back(Task::NspData::get32(request.data.data()));
    return addresses;
}

// A family watch found through a catalogue row with those options; `prepare` sets the
// simulated watch up before it is found.
struct FoundWatch : enddevicetest::FoundDevice<ImageTarn> {
    explicit FoundWatch(const ptree& options,
                        const std::function<void(legacysim::SimWatch&)>& prepare = nullptr)
        : FoundDevice(kfltest::identity(), {"Siskin"}, options, prepare) {}
};

}  // namespace exercisetest
