// One settings file re-encoded from the old firmware's descriptor to the new one's, as the
// restore does with what the watch gives. Two 16-bit lengths (little-endian) split the rest
// into old descriptor, new descriptor and file. Bad input may only make the conversion fail;
// a failed conversion leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/DebugLog.h"
#include "resources/firmware/SettingsSteps.h"

using KDX::LT::DeviceSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 4) return 0;
    std::size_t at = 4;
    const auto take = [&](std::size_t wanted) {
        const std::size_t n = wanted < size - at ? wanted : size - at;
        std::vector<std::uint8_t> part(data + at, data + at + n);
        at += n;
        return part;
    };
    DeviceSettings::File oldDescriptor{"old", take(data[0] | (data[1] << 8)), false};
    DeviceSettings::File newDescriptor{"new", take(data[2] | (data[3] << 8)), false};
    DeviceSettings::File file{"file", take(size), false};
    const std::vector<std::uint8_t> original = file.bytes;
    const bool converted =
        KDX::LT::FirmwareSequencer::SettingsUpdater::kbemUpdater(oldDescriptor, newDescriptor,
                                                                 file);
    if (!converted && file.bytes != original) std::abort();
    if (converted && file.bytes.size() < 9) std::abort();
    return 0;
}
