#pragma once

#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/common/Status.h"
#include "legacy/device/base/DeviceResult.h"
#include "legacy/device/base/TaskResult.h"
#include "legacy/parley/base/ProtocolType.h"

namespace Parley {
class ProtocolHost;
}

namespace Vellum {
class LogContainer;
}

namespace ltjson {
class Json;
}

// The base of every legacy device driver. Each operation has a default, so a driver overrides
// only what its device supports. Owned through shared pointers; it shares its protocol host.
// No lock of its own: operations run on the threads that call them.
class EndDevice {
public:
    // Tasks report their progress, 0 to 1, through this with the pointer given beside it.
    using ProgressCallback =
        std::function<void(void* user, Task::DeviceTask* task, float progress)>;

    explicit EndDevice(std::shared_ptr<Parley::ProtocolHost> host);
    // For drivers that build their base part separately; they set host-dependent values
    // themselves before use.
    EndDevice();
    virtual ~EndDevice();

    EndDevice(const EndDevice&) = delete;
    EndDevice& operator=(const EndDevice&) = delete;

    // Called by the matcher on every new device before the match test.
    virtual void configure();
    // Asks the device for its identity and versions.
    virtual bool queryDevice() = 0;
    // Called by the device manager when it takes a new device.
    virtual void start();
    virtual bool isValid();
    virtual bool isAlive();
    // False for internal devices that the device manager keeps but does not report.
    virtual bool isRealDevice();
    virtual std::string getFriendlyName();
    virtual void setFriendlyName(const std::string& name);
    // The catalogue's model, or the name the device reports when the catalogue gives none.
    virtual std::string getModel();
    virtual void setModel(const std::string& model);
    virtual std::string getName() = 0;
    virtual std::string getSerialNumber() = 0;
    virtual std::string getClassName() = 0;
    virtual std::string getDeviceFamily() = 0;
    virtual Parley::ProtocolType getProtocol();
    virtual bool initLogbook();
    virtual DeviceResult loadLogbook(std::string& out, const ltjson::Json& request);
    // On success `out` becomes the entry's text; otherwise it is left as it was.
    virtual DeviceResult loadLogEntry(unsigned index, std::string& out);
    virtual DeviceResult loadLogEntryToStreams(unsigned index, std::ostream& out,
                                               std::ostream* second);
    virtual bool setFakeSerial(const std::string& serial);
    // Each writes major, minor and patch and answers true when the device reports the version.
    virtual bool getSoftwareVersion(int* major, int* minor, int* patch);
    virtual bool getHardwareVersion(int* major, int* minor, int* patch);
    virtual bool getBootstrapVersion(int* major, int* minor, int* patch);
    virtual DeviceResult getDate(boost::gregorian::date& date);
    virtual DeviceResult setDate(const boost::gregorian::date& date);
    virtual DeviceResult getTime(boost::posix_time::time_duration& time);
    virtual DeviceResult setTime(const boost::posix_time::time_duration& time);
    virtual DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                        const boost::posix_time::time_duration& time);
    // The local time, and the same instant in UTC.
    virtual DeviceResult setDateAndTime(const boost::posix_time::ptime& local,
                                        const boost::posix_time::ptime& utc);
    virtual DeviceResult login(const std::uint8_t* code);
    virtual DeviceResult logout();
    virtual DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length);
    virtual DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length);
    virtual DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                    std::uint32_t length);
    virtual DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data,
                                     std::uint32_t length);
    virtual DeviceResult writeExtFlash(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length);
    virtual DeviceResult eraseExtFlash(std::uint32_t address, std::uint32_t length);
    virtual DeviceResult setExtFlash(const std::uint8_t* data, std::uint32_t length);
    virtual unsigned getRamSize();
    virtual unsigned getFlashSize();
    virtual unsigned getExtFlashSize();
    virtual unsigned getEepromSize();
    virtual DeviceResult loadSettings(boost::property_tree::ptree& settings);
    virtual DeviceResult saveSettings(const boost::property_tree::ptree& settings);
    virtual DeviceResult loadDevice();
    virtual bool hasNewLogs();
    virtual DeviceResult loadMoves();
    virtual DeviceResult loadEventLogs();
    virtual DeviceResult loadRndLogs();
    virtual DeviceResult loadDiveLogs();
    virtual DeviceResult saveDevice();
    // The settings tree that saveDevice writes.
    void setDeviceData(const boost::property_tree::ptree& data) { mDeviceData = data; }
    virtual DeviceResult appStatus(bool& flag, unsigned& value);
    virtual DeviceResult loadPlans(boost::property_tree::ptree& plans);
    virtual DeviceResult savePlans(const boost::property_tree::ptree& plans);
    virtual DeviceResult loadHistory(boost::property_tree::ptree& history);
    virtual DeviceResult resetHistory();
    virtual DeviceResult clearFreeDiveHistory();
    virtual void resetTimeout();
    virtual bool isTimeouted();
    virtual DeviceResult captureDisplay();
    virtual DeviceResult releaseDisplay();
    virtual DeviceResult setDisplay(int x, int y, int width, int height,
                                    const std::uint8_t* pixels);
    virtual DeviceResult reverseDisplay();
    // True when the class decides matching itself through matchDevice.
    virtual bool canMatchDevice();
    virtual bool matchDevice();
    virtual bool createMatchTree(boost::property_tree::ptree& tree);
    // False when there are no options at all, else whether the dotted path leads to an element.
    virtual bool hasOption(const std::string& path);
    virtual int getBatteryLevel();
    virtual float getProgress();
    // Resets the device with the NSP system-reset command. Only NSP devices have one: on any
    // other host this answers DEVICE_RESULT_NOT_SUPPORTED and sends nothing.
    virtual DeviceResult restart();
    virtual void setProgressCB(ProgressCallback callback, void* user);

    // The text of the option at the dotted path; "" when hasOption says there is none.
    std::string getOption(const std::string& path);
    // The catalogue entry's options, set by the matcher on a device it accepts.
    void setOptions(const boost::property_tree::ptree& options);
    // Read by option tests that look below an option (its version conditions).
    const boost::property_tree::ptree& getOptions() const { return mOptions; }
    // "major.minor.patch", or "" when the device does not report the version.
    std::string getSoftwareVersionStr();
    std::string getHardwareVersionStr();

    // The identity of the device: name, model, serial, the real serial where the class has
    // one, realname and the three versions ("0.0.0" when not reported).
    boost::property_tree::ptree getDeviceInfoTree();
    void getDeviceInfoTree(const std::shared_ptr<Vellum::LogContainer>& container);

    std::shared_ptr<Parley::ProtocolHost> getProtocolHost() const { return mpHost; }
    // The largest payload one packet to this device carries; transfers are chunked by it.
    std::uint32_t getMaxDataSize() const { return mMaxDataSize; }

    // A progress callback that stores the progress in the end device `user` points to.
    static void progressCB(void* user, Task::DeviceTask* task, float progress);

    static DeviceResult taskResultToDeviceResult(int taskResult);
    static KDX::Status taskResultToStatusCode(int taskResult);
    static KDX::Status deviceResultToStatusCode(int deviceResult);
    static std::string getResultStr(int deviceResult);

protected:
    // The host's activity timer against the host's device time-out: what a device whose host
    // counts its silence answers to resetTimeout and isTimeouted.
    void restartHostActivity();
    bool hostActivityTimedOut();

    // A serial kept as decimal digits, without leading zeros ("0" for none but zeros).
    static std::string withoutLeadingZeros(const std::string& serial);

    // The serial written as "realserial" in the identity tree; none for classes that have
    // only the one serial.
    virtual std::optional<std::string> getRealSerialForInfo();

    // Stores a progress clamped to 0..1 (NaN as 0), so no reader ever sees more than done.
    void setProgress(float progress);

    boost::property_tree::ptree mDeviceData;
    ProgressCallback mProgressCB;
    void* mpProgressUser = nullptr;
    std::shared_ptr<Parley::ProtocolHost> mpHost;
    std::string mFriendlyName;
    std::string mModel;
    std::uint32_t mMaxDataSize = 1024;
    boost::property_tree::ptree mOptions;

private:
    // Written by tasks on the polling thread, read by whoever reports the progress.
    std::atomic<float> mProgress{0.0f};
};
