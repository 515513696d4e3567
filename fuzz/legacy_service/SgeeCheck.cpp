// An orbit file as the web service may send it, checked against a watch's ephemeris age as the
// watch may report it: the first 9 bytes are the watch's age record, the rest is the download.
// The file is kept, compared with the kept one and its date read. An invalid date is the only
// failure allowed out (std::out_of_range).
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/SGEEUpdate.h"
#include "legacy/webservice/WebService.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class FileService : public Tether::WebService {
public:
    Ravenmark::ServiceType getServiceType() override { return Ravenmark::UNKNOWN; }
    std::string getServerUrl() override { return {}; }
    std::string getServiceTypeStr() override { return {}; }
    std::string getAppKey() override { return {}; }
    void setAdditionalUserAgent(const std::string&) override {}
    Tether::ServiceCode downloadFile(const std::string&, Bytes& data,
                                     std::uint32_t& length) override {
        if (file.empty()) return Tether::ServiceOk;
        data.reset(new std::uint8_t[file.size()]);
        std::memcpy(data.get(), file.data(), file.size());
        length = static_cast<std::uint32_t>(file.size());
        return Tether::ServiceOk;
    }
    Tether::ServiceCode getFirmwareVersion(boost::property_tree::ptree&, const std::string&, bool,
                                           const boost::property_tree::ptree&) override {
        return Tether::ServiceNotFound;
    }
    Tether::ServiceCode getFirmwareInfo(boost::property_tree::ptree&, const std::string&) override {
        return Tether::ServiceNotFound;
    }
    using Tether::WebService::getFirmwareVersion;

    std::vector<std::uint8_t> file;
};

class AgedWatch : public TarnDevice {
public:
    AgedWatch() : TarnDevice(NspExtendedDeviceInfo(), nullptr) {}
    std::string getClassName() override { return "AgedWatch"; }
    bool hasOption(const std::string&) override { return true; }
    DeviceResult getSgeeAge(sirfSgeeAge& out) override {
        out = age;
        return DEVICE_RESULT_OK;
    }
    DeviceResult getGlonassAge(sirfSgeeAge& out) override {
        out = age;
        return DEVICE_RESULT_OK;
    }
    sirfSgeeAge age;
};

boost::filesystem::path& keptFolder() {
    static boost::filesystem::path folder;
    return folder;
}

}  // namespace

// The kept files go to a folder of this run, removed at its end.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    keptFolder() = boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path("fuzz-sgee-%%%%-%%%%");
    boost::filesystem::create_directories(keptFolder());
    Vellum::setDataDirectory(keptFolder());
    std::atexit([] {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(keptFolder(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto connected = std::make_shared<Vellum::MobileService::ConnectedDevice>(nullptr);
    auto watch = std::make_shared<AgedWatch>();
    const std::size_t ageBytes = std::min(size, sizeof(sirfSgeeAge));
    if (ageBytes > 0) std::memcpy(&watch->age, data, ageBytes);
    auto web = std::make_shared<FileService>();
    if (size > ageBytes) web->file.assign(data + ageBytes, data + size);
    connected->setDevice(watch);
    std::string gps, glonass;
    try {
        Vellum::SGEEUpdate().isNewSGEEAvailable(connected, web, gps, glonass, false);
    } catch (const std::out_of_range&) {
    }
    connected->setDevice(nullptr);
    return 0;
}
