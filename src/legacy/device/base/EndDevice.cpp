/*
 * Supplies the fallback behaviour a device driver inherits: operations a driver does not override
 * answer not supported, not implemented, false, zero or nothing. The working parts are built on
 * those virtual calls, so an override of a getter or of the stream-based log reader also changes
 * the identity tree, the version strings and the string-based log reader. The protocol host, which
 * may be null, supplies the activity timer behind the time-out helpers and decides whether a
 * restart is possible. Result codes run one way, from task result to device result to status code,
 * and progress comes back from tasks through a static callback into one clamped value.
 */
#include "legacy/device/base/EndDevice.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "legacy/device/base/NspSystemTasks.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/base/ProtocolHost.h"

namespace {

// Numbers 2, 10 and 3 give "2.10.3"; with reported false the numbers are ignored and the text is
// empty, so callers can tell "no version" from "0.0.0".
std::string versionText(bool reported, int major, int minor, int patch) {
    if (!reported) return "";
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

// Takes a share in the host. The friendly name holds a placeholder until setFriendlyName, while
// the model stays empty so that getModel falls back to getName.
EndDevice::EndDevice(std::shared_ptr<Parley::ProtocolHost> host)
    : mpHost(std::move(host)), mFriendlyName("unknown device") {}

// Leaves the host null and the friendly name empty. Until a host is set, hostActivityTimedOut
// answers false and restart answers not supported.
EndDevice::EndDevice() = default;

EndDevice::~EndDevice() = default;

void EndDevice::configure() {}
void EndDevice::start() {}
bool EndDevice::isValid() { return true; }
bool EndDevice::isAlive() { return false; }
bool EndDevice::isRealDevice() { return true; }
std::string EndDevice::getFriendlyName() { return mFriendlyName; }
void EndDevice::setFriendlyName(const std::string& name) { mFriendlyName = name; }

// An empty model counts as not set, so setModel("") brings the fallback to getName back.
std::string EndDevice::getModel() { return mModel.empty() ? getName() : mModel; }

void EndDevice::setModel(const std::string& model) { mModel = model; }
Parley::ProtocolType EndDevice::getProtocol() { return Parley::ProtocolType(0); }
bool EndDevice::initLogbook() { return true; }

DeviceResult EndDevice::loadLogbook(std::string&, const ltjson::Json&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

// Runs the virtual stream version into a local stream, so a driver that overrides only
// loadLogEntryToStreams gets this form as well. Text written before a failure stays in the local
// stream and is dropped. The second stream is passed as null, so overrides of the stream version
// must cope with that.
DeviceResult EndDevice::loadLogEntry(unsigned index, std::string& out) {
    std::ostringstream stream;
    const DeviceResult result = loadLogEntryToStreams(index, stream, nullptr);
    if (result == DEVICE_RESULT_OK) out = stream.str();
    return result;
}

DeviceResult EndDevice::loadLogEntryToStreams(unsigned, std::ostream&, std::ostream*) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

bool EndDevice::setFakeSerial(const std::string&) { return false; }
// The three version defaults return false without touching the outputs, so callers have to
// initialise the numbers before the call.
bool EndDevice::getSoftwareVersion(int*, int*, int*) { return false; }
bool EndDevice::getHardwareVersion(int*, int*, int*) { return false; }
bool EndDevice::getBootstrapVersion(int*, int*, int*) { return false; }
DeviceResult EndDevice::getDate(boost::gregorian::date&) { return DEVICE_RESULT_NOT_SUPPORTED; }

DeviceResult EndDevice::setDate(const boost::gregorian::date&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::getTime(boost::posix_time::time_duration&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setTime(const boost::posix_time::time_duration&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDateAndTime(const boost::gregorian::date&,
                                       const boost::posix_time::time_duration&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDateAndTime(const boost::posix_time::ptime&,
                                       const boost::posix_time::ptime&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::login(const std::uint8_t*) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult EndDevice::logout() { return DEVICE_RESULT_NOT_SUPPORTED; }

DeviceResult EndDevice::readRam(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readFlash(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readExtFlash(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readEeprom(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::writeEeprom(std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::writeExtFlash(std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::eraseExtFlash(std::uint32_t, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setExtFlash(const std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

unsigned EndDevice::getRamSize() { return 0; }
unsigned EndDevice::getFlashSize() { return 0; }
unsigned EndDevice::getExtFlashSize() { return 0; }
unsigned EndDevice::getEepromSize() { return 0; }

// From here many defaults answer NOT_IMPLEMENTED instead of NOT_SUPPORTED.
// deviceResultToStatusCode turns both into KDX::NOT_IMPLEMENTED, but getResultStr keeps them
// apart, so code comparing device results must expect either one.
DeviceResult EndDevice::loadSettings(boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::saveSettings(const boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
bool EndDevice::hasNewLogs() { return false; }
DeviceResult EndDevice::loadMoves() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::loadEventLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::loadRndLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::loadDiveLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::appStatus(bool&, unsigned&) { return DEVICE_RESULT_NOT_IMPLEMENTED; }

DeviceResult EndDevice::loadPlans(boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::savePlans(const boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadHistory(boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::resetHistory() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult EndDevice::clearFreeDiveHistory() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
// The base counts no silence and so never times out. A driver that wants a time-out overrides this
// pair and can forward to restartHostActivity and hostActivityTimedOut.
void EndDevice::resetTimeout() {}
bool EndDevice::isTimeouted() { return false; }

// The timer belongs to the host, not to this object, so a restart is seen by everything else that
// shares the host.
void EndDevice::restartHostActivity() {
    if (mpHost) mpHost->getActivityTimer().restart();
}

// Without a host there is nothing to time, so the answer is false. Reaching the limit exactly
// counts as timed out: with a limit of 5000, 4.999 s gives 4999 and false, 5.0 s gives 5000 and
// true.
bool EndDevice::hostActivityTimedOut() {
    if (!mpHost) return false;
    // The timer keeps whole milliseconds; rounding undoes the division by 1000.
    const auto elapsedMs =
        static_cast<long long>(std::llround(mpHost->getActivityTimer().elapsed() * 1000.0));
    return elapsedMs >= static_cast<long long>(mpHost->getDeviceTimeout());
}

// "00120" becomes "120". "000" and the empty string contain no character other than '0', so both
// become "0" and the result is never empty.
std::string EndDevice::withoutLeadingZeros(const std::string& serial) {
    const std::size_t first = serial.find_first_not_of('0');
    return first == std::string::npos ? "0" : serial.substr(first);
}
DeviceResult EndDevice::captureDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult EndDevice::releaseDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }

DeviceResult EndDevice::setDisplay(int, int, int, int, const std::uint8_t*) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::reverseDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }
bool EndDevice::canMatchDevice() { return false; }
bool EndDevice::matchDevice() { return false; }
bool EndDevice::createMatchTree(boost::property_tree::ptree&) { return false; }

// With options {a: {b: 1}}, "a" and "a.b" are found and "a.c" is not. The check for an empty tree
// matters for an empty path, which leads to the tree itself and would otherwise be found even when
// there are no options.
bool EndDevice::hasOption(const std::string& path) {
    if (mOptions.empty()) return false;
    return static_cast<bool>(
        mOptions.get_child_optional(boost::property_tree::ptree::path_type(path, '.')));
}

int EndDevice::getBatteryLevel() { return 0; }
float EndDevice::getProgress() { return mProgress; }

DeviceResult EndDevice::restart() {
    // The reset is an NSP command; other protocols have no way to send it.
    if (!std::dynamic_pointer_cast<Parley::NspHost>(mpHost)) return DEVICE_RESULT_NOT_SUPPORTED;
    // The task lives on the stack and runTask returns its final result, so the raw pointers to
    // this device are used only while the call is running. An OK means that the reset was
    // acknowledged, not that the device is up again.
    Task::NSP::SystemReset task(this);
    task.setProgressCB(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

// Only stores the pair. The user pointer is not owned, so it must stay valid for as long as the
// callback can be called with it.
void EndDevice::setProgressCB(ProgressCallback callback, void* user) {
    mProgressCB = std::move(callback);
    mpProgressUser = user;
}

// The hasOption test comes first because get throws when the path does not exist. hasOption is
// virtual, so an override must not answer true for a path that is absent from mOptions. An element
// that has children but no text of its own gives "".
std::string EndDevice::getOption(const std::string& path) {
    if (!hasOption(path)) return "";
    return mOptions.get<std::string>(boost::property_tree::ptree::path_type(path, '.'));
}

// Replaces the whole tree with a copy; options from an earlier call are not merged in.
void EndDevice::setOptions(const boost::property_tree::ptree& options) { mOptions = options; }

std::string EndDevice::getSoftwareVersionStr() {
    int major = 0, minor = 0, patch = 0;
    const bool reported = getSoftwareVersion(&major, &minor, &patch);
    return versionText(reported, major, minor, patch);
}

std::string EndDevice::getHardwareVersionStr() {
    int major = 0, minor = 0, patch = 0;
    const bool reported = getHardwareVersion(&major, &minor, &patch);
    return versionText(reported, major, minor, patch);
}

// The container writes through a pointer to the local tree, so it is created as a temporary that
// this function does not keep beyond the call.
boost::property_tree::ptree EndDevice::getDeviceInfoTree() {
    boost::property_tree::ptree tree;
    getDeviceInfoTree(std::make_shared<Vellum::LogContainerPtreeImpl>(&tree));
    return tree;
}

// The container must not be null. The values come from virtual getters, so the tree shows what the
// driver's overrides answer at this moment; "name" can be changed through setFriendlyName, while
// "realname" is what getName reports.
void EndDevice::getDeviceInfoTree(const std::shared_ptr<Vellum::LogContainer>& container) {
    container->setString("name", getFriendlyName());
    container->setString("model", getModel());
    container->setString("serial", getSerialNumber());
    // The key is left out altogether when the class has no separate real serial, so readers must
    // treat it as optional.
    if (std::optional<std::string> realSerial = getRealSerialForInfo())
        container->setString("realserial", *realSerial);
    container->setString("realname", getName());
    // A class that does not report a version leaves the numbers at 0.
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    container->setString("version.software", versionText(true, major, minor, patch));
    // Cleared before each further query because a getter that answers false may write nothing.
    // Without this, software 2.1.0 would also appear as the hardware version of a device that
    // reports none.
    major = minor = patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    container->setString("version.hardware", versionText(true, major, minor, patch));
    major = minor = patch = 0;
    getBootstrapVersion(&major, &minor, &patch);
    container->setString("version.bsl", versionText(true, major, minor, patch));
}

std::optional<std::string> EndDevice::getRealSerialForInfo() { return std::nullopt; }

// 0.4 is stored as it is, 1.5 becomes 1 and -0.2 becomes 0. The value is worked out first and
// stored once, so a reader on another thread never sees an unclamped one.
void EndDevice::setProgress(float progress) {
    // NaN fails both comparisons and ends as 0.
    mProgress = progress >= 1.0f ? 1.0f : (progress > 0.0f ? progress : 0.0f);
}

// The user pointer must have been passed as an EndDevice pointer, as restart does, because the
// cast back from void cannot adjust the address of another type. A null pointer drops the report.
void EndDevice::progressCB(void* user, Task::DeviceTask*, float progress) {
    if (user) static_cast<EndDevice*>(user)->setProgress(progress);
}

// Takes an int, so values outside the enumeration can arrive; they become DEVICE_RESULT_ERROR. A
// disconnected port is reported as a lost device.
DeviceResult EndDevice::taskResultToDeviceResult(int taskResult) {
    switch (taskResult) {
        case Task::TASK_RESULT_OK:
            return DEVICE_RESULT_OK;
        case Task::TASK_RESULT_ERROR:
            return DEVICE_RESULT_ERROR;
        case Task::TASK_RESULT_ERROR_TIMEOUT:
            return DEVICE_RESULT_ERROR_TIMEOUT;
        case Task::TASK_RESULT_PORT_DISCONNECTED:
            return DEVICE_RESULT_DEVICE_LOST;
        case Task::TASK_RESULT_PROTOCOL_ERROR:
            return DEVICE_RESULT_PROTOCOL_ERROR;
        case Task::TASK_RESULT_NOT_DONE:
            return DEVICE_RESULT_NOT_DONE;
        case Task::TASK_RESULT_NOT_SUPPORTED:
            return DEVICE_RESULT_NOT_SUPPORTED;
        case Task::TASK_RESULT_PORT_ERROR:
            return DEVICE_RESULT_PORT_ERROR;
        case Task::TASK_RESULT_NOT_IMPLEMENTED:
            return DEVICE_RESULT_NOT_IMPLEMENTED;
        default:
            return DEVICE_RESULT_ERROR;
    }
}

// Gives the same status as taskResultToDeviceResult followed by deviceResultToStatusCode. A change
// to one of the three mappings needs a look at the other two, or the same failure gets different
// statuses depending on the route.
KDX::Status EndDevice::taskResultToStatusCode(int taskResult) {
    switch (taskResult) {
        case Task::TASK_RESULT_OK:
            return KDX::OK;
        case Task::TASK_RESULT_ERROR_TIMEOUT:
            return KDX::REQUEST_TIMEOUT;
        case Task::TASK_RESULT_PORT_DISCONNECTED:
            return KDX::SERVICE_UNAVAILABLE;
        case Task::TASK_RESULT_NOT_SUPPORTED:
        case Task::TASK_RESULT_NOT_IMPLEMENTED:
            return KDX::NOT_IMPLEMENTED;
        default:
            return KDX::INTERNAL_SERVER_ERROR;
    }
}

// Results without a case here, such as a port or protocol error, become INTERNAL_SERVER_ERROR.
KDX::Status EndDevice::deviceResultToStatusCode(int deviceResult) {
    switch (deviceResult) {
        case DEVICE_RESULT_OK:
            return KDX::OK;
        case DEVICE_RESULT_NOT_SUPPORTED:
        case DEVICE_RESULT_NOT_IMPLEMENTED:
            return KDX::NOT_IMPLEMENTED;
        case DEVICE_RESULT_ERROR_INVALID_LOGIN:
            return KDX::UNAUTHORIZED;
        case DEVICE_RESULT_ERROR_TIMEOUT:
            return KDX::REQUEST_TIMEOUT;
        case DEVICE_RESULT_DEVICE_LOST:
            return KDX::SERVICE_UNAVAILABLE;
        case DEVICE_RESULT_NOT_VALID_DATA:
            return KDX::BAD_REQUEST;
        default:
            return KDX::INTERNAL_SERVER_ERROR;
    }
}

// The text is the constant's own name. A new result code needs a case here, or it shows up as
// "UNKNOWN".
std::string EndDevice::getResultStr(int deviceResult) {
    switch (deviceResult) {
        case DEVICE_RESULT_OK:
            return "DEVICE_RESULT_OK";
        case DEVICE_RESULT_NOT_SUPPORTED:
            return "DEVICE_RESULT_NOT_SUPPORTED";
        case DEVICE_RESULT_ERROR_INVALID_LOGIN:
            return "DEVICE_RESULT_ERROR_INVALID_LOGIN";
        case DEVICE_RESULT_ERROR_TIMEOUT:
            return "DEVICE_RESULT_ERROR_TIMEOUT";
        case DEVICE_RESULT_ERROR:
            return "DEVICE_RESULT_ERROR";
        case DEVICE_RESULT_DEVICE_LOST:
            return "DEVICE_RESULT_DEVICE_LOST";
        case DEVICE_RESULT_NOT_IMPLEMENTED:
            return "DEVICE_RESULT_NOT_IMPLEMENTED";
        case DEVICE_RESULT_NOT_VALID_DATA:
            return "DEVICE_RESULT_NOT_VALID_DATA";
        case DEVICE_RESULT_NOT_DONE:
            return "DEVICE_RESULT_NOT_DONE";
        case DEVICE_RESULT_PROTOCOL_ERROR:
            return "DEVICE_RESULT_PROTOCOL_ERROR";
        case DEVICE_RESULT_PORT_ERROR:
            return "DEVICE_RESULT_PORT_ERROR";
        case DEVICE_RESULT_INVALID_INPUT:
            return "DEVICE_RESULT_INVALID_INPUT";
        case DEVICE_RESULT_NOT_FOUND:
            return "DEVICE_RESULT_NOT_FOUND";
        default:
            return "UNKNOWN";
    }
}
