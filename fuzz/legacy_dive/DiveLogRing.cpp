// A CSP dive computer's EEPROM image: the input fills it from the log area start (offset 400;
// the rest is erased memory). Both walks run over the ring in both log kinds with the test
// model's header parser, and with the header, gas-change and bookmark decoders of one
// QM-upgrade model: the input's byte sum picks it (a seed ends with a byte past its ring that
// picks its own), so that one input does not pay for every model's walks. They must end, read
// nothing outside the image, and decode the same logs whatever the kind.
// The same input is read as ACW dive profiles as well (acwProfiles).
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../tests/legacy/dive/base/TestDiveModel.h"
#include "../../tests/legacy/dive/headers/TestQmModels.h"
#include "VintageModels.h"
#include "core/common/DebugLog.h"
#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/dive/errorlog/ErrorLogger.h"
#include "legacy/model/containers/LogArray.h"

namespace {

constexpr std::size_t kAreaStart = 400;

void check(bool condition) {
    if (!condition) std::abort();
}

void walk(const std::unique_ptr<DiveAbs>& model, const std::vector<std::uint8_t>& image) {
    check(model->setExtFlash(image.data(), static_cast<std::uint32_t>(image.size())) == 0);
    check(model->loadEeprom() == 0);

    const auto json = model->ParseLogs(Vellum::LogContainer::JSON);
    const auto tree = model->ParseLogs(Vellum::LogContainer::PTREE);
    check((json == nullptr) == (tree == nullptr));
    if (json) check(json->size() == tree->size());
    boost::property_tree::ptree logs;
    check(model->ParseLogs(logs) == (json != nullptr));
    if (json) check(logs.size() == json->size());
}

// The input read as ACW profiles as well: byte 0 the head length, byte 1 the end length, byte 2
// the model byte, then profiles, each a big-endian 16-bit length and that many bytes as the
// driver holds them after reversing (a short last one takes what is left). Each is decoded
// from a copy of exactly its size, so that a read past the received bytes is caught.
void acwProfiles(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    Kelvor::ErrorLogger::enable(false);
    NspExtendedDeviceInfo info;
    info.hwVersion = NspVersion(data[2], 0, 0);
    ACWDevice device(info, nullptr);
    ACWDevice::SysData sysData;
    sysData.m_startProfileLen = data[0];
    sysData.m_endProfileLen = data[1];
    std::size_t at = 3;
    while (at + 2 <= size) {
        // No profile task delivers more than its buffer holds.
        const std::size_t length =
            std::min<std::size_t>({static_cast<std::size_t>(data[at] << 8 | data[at + 1]),
                                   size - at - 2, AcwEndDevice::kProfileCapacity});
        at += 2;
        std::vector<std::uint8_t> received(data + at, data + at + length);
        at += length;
        Kelvor::DiveProfile profile(0.3048, 1.0, 1.0);
        boost::property_tree::ptree log;
        if (!device.fillProfile(profile, sysData, received.data(),
                                static_cast<std::uint16_t>(length), log))
            continue;
        check(log.count("Samples") == 1 && log.count("header") == 1);
        check(profile.gasRecords.size() <= 2);
        check(profile.header.profileDuration ==
              static_cast<int>(profile.depth.size()) * profile.header.sampleInterval);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    std::vector<std::uint8_t> image(DiveAbs::kImageSize, 0xFF);
    if (size > 0)
        std::memcpy(image.data() + kAreaStart, data, std::min(size, image.size() - kAreaStart));
    walk(std::make_unique<divetest::TestDiveModel>(), image);
    acwProfiles(data, size);
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    // The sum's quarter picks one of the older models, over the image's first 32 KiB.
    walk(makeVintageModel(sum / 4),
         std::vector<std::uint8_t>(image.begin(), image.begin() + kVintageMemory));
    switch (sum % 4) {
        case 0:
            walk(std::make_unique<divetest::TestQ26Model>(), image);
            break;
        case 1:
            walk(std::make_unique<divetest::TestQ22nModel>(), image);
            break;
        case 2:
            walk(std::make_unique<divetest::TestQ23nModel>(), image);
            break;
        default:
            walk(std::make_unique<divetest::TestQ24zModel>(), image);
    }
    return 0;
}
