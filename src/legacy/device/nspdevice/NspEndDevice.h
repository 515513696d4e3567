#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/Timer.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"

namespace Parley {
class NspHost;
}

namespace BKFL {
class KflDescriptor;
class KflParser;
}  // namespace BKFL

struct DeviceInfoCache;

// The end device of every legacy device reached through an NSP host. It learns the device's
// identity with the NSP query and runs one NSP task per operation on the calling thread.
// Abstract: the family is the subclass's.
class NspEndDevice : public EndDevice {
public:
    // Queries the device at once unless `noQuery`; a silent device stays not valid.
    NspEndDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery);
    // Takes the identity from the matcher's cache when it holds one, without any traffic;
    // otherwise queries and fills the cache.
    NspEndDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    // A device whose record is known already.
    NspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~NspEndDevice() override;

    bool queryDevice() override;
    bool isValid() override;
    bool isAlive() override;
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override;
    Parley::ProtocolType getProtocol() override;
    bool setFakeSerial(const std::string& serial) override;
    bool getSoftwareVersion(int* major, int* minor, int* patch) override;
    bool getHardwareVersion(int* major, int* minor, int* patch) override;
    bool getBootstrapVersion(int* major, int* minor, int* patch) override;
    DeviceResult getDate(boost::gregorian::date& date) override;
    DeviceResult setDate(const boost::gregorian::date& date) override;
    DeviceResult getTime(boost::posix_time::time_duration& time) override;
    DeviceResult setTime(const boost::posix_time::time_duration& time) override;
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    DeviceResult setDateAndTime(const boost::posix_time::ptime& local,
                                const boost::posix_time::ptime& utc) override;
    DeviceResult login(const std::uint8_t* code) override;
    DeviceResult logout() override;
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer,
                           std::uint32_t length) override;
    DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer,
                              std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) override;
    DeviceResult writeExtFlash(std::uint32_t address, const std::uint8_t* data,
                               std::uint32_t length) override;
    DeviceResult eraseExtFlash(std::uint32_t address, std::uint32_t length) override;
    void resetTimeout() override;
    bool isTimeouted() override;
    DeviceResult captureDisplay() override;
    DeviceResult releaseDisplay() override;
    DeviceResult setDisplay(int x, int y, int width, int height,
                            const std::uint8_t* pixels) override;
    DeviceResult reverseDisplay() override;
    bool createMatchTree(boost::property_tree::ptree& tree) override;
    int getBatteryLevel() override;

    // The software version as one number: major in bits 0-7, minor in 8-15, patch in 16-31.
    virtual std::uint32_t getESWVersion() const;
    // The KFL half of the device: descriptors loaded once (cached in the log library by serial
    // and software version), KFL data read and written as KBEM path requests, the logbook.
    virtual std::shared_ptr<BKFL::KflDescriptor> getDescriptors();
    virtual DeviceResult setKflData(const std::string& kfl);
    virtual DeviceResult setKflData(const std::string& kfl, std::string& reply);
    virtual DeviceResult getKflData(const std::string& query, std::string& reply);
    virtual bool binKflChunkMustFitIntoOneNspPacket();
    virtual DeviceResult calibrateAccelerometer(void (*progress)(unsigned));
    virtual DeviceResult calibrateCompass(void (*progress)(unsigned));
    virtual DeviceResult loadDescriptor(bool force);
    virtual DeviceResult encodeKflQuery(BKFL::KflParser& parser, const char* kfl);
    DeviceResult loadKbemLogbook(std::string& reply, const ltjson::Json& request);
    static bool processLogbookResponse(const std::string& json, const ltjson::Json& request,
                                       std::string& reply);
    // Held while decoding or encoding with the shared registry, so a reload never swaps its
    // contents in the middle of one. Never held across NSP traffic.
    std::unique_lock<std::mutex> lockRegistry() {
        return std::unique_lock<std::mutex>(mRegistryMutex);
    }

    bool isLoggedIn() const { return mLoggedIn; }
    const NspExtendedDeviceInfo& getDeviceInfo() const { return mDeviceInfo; }
    // The clock the device's task timers read; tests pass one that moves only when told.
    void setTaskClock(Timer::Clock clock) { mTaskClock = std::move(clock); }

protected:
    std::shared_ptr<Parley::NspHost> nspHost() const;
    // Gives the task the device's clock and, with `withProgress`, the device's progress.
    void prepareTask(Task::DeviceTask& task, bool withProgress);
    // Runs a display task and applies the display rule.
    DeviceResult runDisplayTask(Task::DeviceTask& task, const char* what);
    template <typename ReadTask>
    DeviceResult readArea(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);

    NspExtendedDeviceInfo mDeviceInfo{};
    std::uint8_t mLoginCode[16] = {};
    bool mLoggedIn = false;
    bool mValid = false;
    std::shared_ptr<BKFL::KflDescriptor> mDescriptors;
    Timer::Clock mTaskClock;

private:
    void adoptInfo(const NspExtendedDeviceInfo& info);
    bool descriptorsLoaded() const;
    // Reads a descriptor blob from the device: path descriptors while `pathUsable`, falling
    // back to the settings descriptors when the device does not know them.
    DeviceResult readDescriptorBlob(bool& pathUsable, std::vector<std::uint8_t>& blob);
    void failLoad();

    std::mutex mRegistryMutex;
};
