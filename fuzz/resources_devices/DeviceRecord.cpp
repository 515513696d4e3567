// A device body as a client posts it: whatever it holds, the record is built, listed and
// updated without a crash.
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "resources/devices/Device.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The level is set in the initializer of a static, so this happens on the first input only and
    // not on every run within the process.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    std::string error;
    const auto body =
        ltjson::Json::parse(std::string(reinterpret_cast<const char*>(data), size), error);
    if (!error.empty()) return 0;
    const std::string serial = KDX::Device::validateSerial(body);
    if (!KDX::Device::isSafeSerial(serial)) return 0;
    // All three weak pointers are empty, so locking them gives null and the record has only the
    // serial and the body to work from.
    auto device = std::make_shared<KDX::Device>(serial, nullptr, std::weak_ptr<KDX::TaskManager>(),
                                                std::weak_ptr<KDX::LT::LatticeBase>(),
                                                std::weak_ptr<KDX::DeviceConnector>(), body);
    device->accepted();
    device->isLumiframe();
    device->getType();
    const auto listed = device->getData();
    // The record first takes back its own listing, then the client's body a second time.
    device->update(listed);
    device->update(body);
    device->getData().dump();
    return 0;
}
