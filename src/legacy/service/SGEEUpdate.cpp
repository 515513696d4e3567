/*
 * Moves satellite ephemeris from the web service, through files in the data directory, to a watch.
 * A check downloads the kinds it wants, rewrites a kept file only when its content changed, then
 * compares the date inside that file with the age the watch reports. The paths it hands back can
 * be passed to update, which reads the files again and sends them. One process-wide mutex covers
 * the checks' reading and replacing of kept files; downloads and exchanges with the watch run
 * outside it.
 */
#include "legacy/service/SGEEUpdate.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/SgeeFiles.h"
#include "legacy/webservice/WebService.h"
#include "platform/file/RegularFile.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/smart_ptr/scoped_array.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace Vellum {
namespace {

using AgeReader = std::function<DeviceResult(sirfSgeeAge&)>;

// The kept files are shared by the checks of every watch: one of them at a time reads or
// replaces them.
std::mutex& keptFilesMutex() {
    // A function-local static is built once on first use, even when two threads arrive together.
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<EndDevice> deviceOf(const SGEEUpdate::ConnectedDevicePtr& connected) {
    return connected ? connected->getDevice() : nullptr;
}

// Gives for example "X/2.1.30 (SN:123)", or "X (SN:123)" when the version can't be read. No device
// gives an empty string, so the checks may call this before they test for null.
std::string getUserAgent(const SGEEUpdate::ConnectedDevicePtr& connected) {
    const std::shared_ptr<EndDevice> device = deviceOf(connected);
    if (!device) return {};
    std::string agent = device->getModel();
    int major = 0, minor = 0, patch = 0;
    if (device->getSoftwareVersion(&major, &minor, &patch)) {
        agent +=
            "/" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    }
    return agent + " (SN:" + device->getSerialNumber() + ")";
}

// A kept file that holds a date; an unreadable, empty, short or oversized one counts as
// absent.
bool usableKeptFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    // These are the raw bytes, without the length prefix readSGEEFile adds, so the limit is
    // kSgeeDateEnd alone and not 4 more as in deviceNeedsUpdate.
    return RegularFile::read(path, Util::kMaxSgeeFileSize, bytes) == RegularFile::Outcome::kRead &&
           bytes.size() >= Util::kSgeeDateEnd;
}

// Downloads one kind and keeps it at `local`; the kept path, "" when there is none.
std::string tryUpdateFile(Tether::WebService& webService, const std::string& downloadPath,
                          const std::string& local) {
    Tether::WebService::Bytes data;
    std::uint32_t length = 0;
    const Tether::ServiceCode code = webService.downloadFile(downloadPath, data, length);
    // A success code with no data counts as a failure too, so an empty reply can't replace a kept
    // file.
    if (code != Tether::ServiceOk || !data || length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SGEEUpdate failed to download SGEE file (uri %s, code %u)",
                     downloadPath.c_str(), static_cast<unsigned>(code));
        return {};
    }
    std::string kept = local;
    {
        std::lock_guard<std::mutex> lock(keptFilesMutex());
        std::vector<std::uint8_t> existing;
        const bool usable = usableKeptFile(local, existing);
        // An unusable kept file counts as different without a checksum; equal checksums leave the
        // disk untouched.
        const bool differs = !usable || Util::calcChecksum(existing.data(), existing.size()) !=
                                            Util::calcChecksum(data.get(), length);
        // Written beside and renamed into place: a failed write leaves the old file whole.
        if (differs &&
            !Util::writeFileFromBuffer(boost::filesystem::path(local), data.get(), length)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SGEEUpdate failed to write SGEE file %s", local.c_str());
            // After a failed write an older usable file is still offered; the path is cleared only
            // when there was none.
            if (!usable) kept.clear();
        }
    }
    Util::deSlash(kept);
    return kept;
}

// Compares strictly: a watch at 1 May against a file of 2 May gives true, equal dates give false.
// An empty path or an unreadable file gives false, since there is nothing to send.
bool deviceNeedsUpdate(const std::string& path, const AgeReader& readAge) {
    if (path.empty()) return false;
    boost::scoped_array<std::uint8_t> buffer;
    std::uint32_t length = 0;
    {
        // The buffer is a private copy, so the lock ends before the watch is asked and a slow
        // watch doesn't hold up the checks of others.
        std::lock_guard<std::mutex> lock(keptFilesMutex());
        if (!Util::readSGEEFile(path, buffer, length)) return false;
    }
    // The 4 is the length prefix. getSgeeDate has no bounds check of its own, so a short buffer
    // must be stopped here.
    if (length < 4 + Util::kSgeeDateEnd) return false;
    sirfSgeeAge age;
    const DeviceResult result = readAge(age);
    // Must come before the general failure test: a watch that can't tell its age is left alone,
    // while any other error, or no ephemeris available, leans towards sending.
    if (result == DEVICE_RESULT_NOT_IMPLEMENTED) return false;
    if (result != DEVICE_RESULT_OK) return true;
    if (age.available == 0) return true;
    const boost::gregorian::date watch(age.year, age.month, age.day);
    return watch < Util::getSgeeDate(buffer.get());
}

// The reader holds its own shared pointer, so the device outlives the query even if it is lost
// meanwhile.
AgeReader gpsAge(const std::shared_ptr<TarnDevice>& tarn) {
    return [tarn](sirfSgeeAge& age) { return tarn->getSgeeAge(age); };
}

AgeReader glonassAge(const std::shared_ptr<TarnDevice>& tarn) {
    return [tarn](sirfSgeeAge& age) { return tarn->getGlonassAge(age); };
}

void appendError(std::string& error, const std::string& text) {
    if (!error.empty()) error += ", ";
    error += text;
}

const char* const kNullDevice =
    "SGEEUpdate can't update device sgee because ConnectedDevicePtr was null.";
const char* const kNotTarn =
    "SGEEUpdate can't update device sgee because ConnectedDevicePtr was not a TarnDevice.";

}  // namespace

SGEEUpdate::~SGEEUpdate() = default;

bool SGEEUpdate::isNewSGEEAvailable(const ConnectedDevicePtr& device,
                                    const WebServicePtr& webService, std::string& gpsFile,
                                    std::string& glonassFile, bool forced) {
    if (!webService) return forced;
    webService->setAdditionalUserAgent(getUserAgent(device));
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kNullDevice);
        return forced;
    }
    gpsFile = tryUpdateFile(*webService, Util::kGpsSgeeDownloadPath, Util::getGpsSgeeFilename());
    const auto tarn = std::dynamic_pointer_cast<TarnDevice>(device->getDevice());
    // Only a TarnDevice can opt out; for any other device both files are still refreshed before
    // the check gives up below.
    const bool skipGlonass = tarn && !tarn->hasOption("glonass.download");
    if (!skipGlonass) {
        glonassFile = tryUpdateFile(*webService, Util::kGlonassSgeeDownloadPath,
                                    Util::getGlonassSgeeFilename());
    }
    if (!tarn) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kNotTarn);
        return forced;
    }
    // The files are already refreshed here; forcing only skips asking the watch for its age.
    if (forced) return true;
    if (deviceNeedsUpdate(gpsFile, gpsAge(tarn))) return true;
    if (skipGlonass) return false;
    return deviceNeedsUpdate(glonassFile, glonassAge(tarn));
}

// Goes by `type` alone, without looking at "glonass.download", and fetches before the null test,
// so `files` is filled even when there is no device.
bool SGEEUpdate::isNewSGEEAvailable(const ConnectedDevicePtr& device,
                                    const WebServicePtr& webService, SGEE::Type type,
                                    FileMap& files, bool forced) {
    if (!webService) return forced;
    webService->setAdditionalUserAgent(getUserAgent(device));
    const bool gps = type == SGEE::GPS || type == SGEE::GPS_AND_GLONASS;
    const bool glonass = type == SGEE::GLONASS || type == SGEE::GPS_AND_GLONASS;
    if (gps) {
        files.emplace(SGEE::GPS, tryUpdateFile(*webService, Util::kGpsSgeeDownloadPath,
                                               Util::getGpsSgeeFilename()));
    }
    if (glonass) {
        files.emplace(SGEE::GLONASS, tryUpdateFile(*webService, Util::kGlonassSgeeDownloadPath,
                                                   Util::getGlonassSgeeFilename()));
    }
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kNullDevice);
        return forced;
    }
    const auto tarn = std::dynamic_pointer_cast<TarnDevice>(device->getDevice());
    if (!tarn) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", kNotTarn);
        return forced;
    }
    if (forced) return true;
    if (gps) {
        const bool needed = deviceNeedsUpdate(files[SGEE::GPS], gpsAge(tarn));
        // For GPS_AND_GLONASS a GPS yes settles it, while a GPS no passes the question on to
        // GLONASS.
        if (needed || type == SGEE::GPS) return needed;
    }
    if (glonass) return deviceNeedsUpdate(files[SGEE::GLONASS], glonassAge(tarn));
    return false;
}

bool SGEEUpdate::update(const ConnectedDevicePtr& device, const std::string& gpsFile,
                        const std::string& glonassFile, std::string& error) {
    // A null connection, a missing end device and another kind of device all end up null here and
    // share one error.
    const auto tarn = std::dynamic_pointer_cast<TarnDevice>(deviceOf(device));
    if (!tarn) {
        appendError(error, "Unsupported device");
        return false;
    }
    bool ok = true;
    // Both kinds share these steps, `send` choosing the device method. The buffer goes out with
    // its 4-byte length prefix. An empty path or unreadable file is skipped and leaves `ok` as it
    // is. A GPS failure doesn't stop GLONASS, so `error` can hold both texts.
    const auto write = [&](const std::string& path, const char* what,
                           DeviceResult (TarnDevice::*send)(const std::uint8_t*, std::uint32_t)) {
        if (path.empty()) return;
        boost::scoped_array<std::uint8_t> buffer;
        std::uint32_t length = 0;
        if (!Util::readSGEEFile(path, buffer, length)) return;
        const DeviceResult result = ((*tarn).*send)(buffer.get(), length);
        if (result != DEVICE_RESULT_OK) {
            appendError(error, std::string(what) + EndDevice::getResultStr(result));
            ok = false;
        }
    };
    write(gpsFile, "GPS update failed: ", &TarnDevice::updateSgee);
    write(glonassFile, "GLONASS update failed: ", &TarnDevice::updateGlonass);
    return ok;
}

bool SGEEUpdate::update(const ConnectedDevicePtr& device, const FileMap& files,
                        std::string& error) {
    const auto gps = files.find(SGEE::GPS);
    const auto glonass = files.find(SGEE::GLONASS);
    // A kind missing from the map becomes an empty path, which the other overload skips.
    return update(device, gps == files.end() ? std::string() : gps->second,
                  glonass == files.end() ? std::string() : glonass->second, error);
}

}  // namespace Vellum
