/*
 * Finds out whether newer firmware exists for a device, downloads it and stores it in the log
 * library. The main path is downloadAndSaveNewFirmware: it gets an address and a version from
 * isNewFirmwareAvailable, looks in the library, and only then calls fetchFirmware and saves the
 * bytes. The queries and the transfer go through getFirmwareVersion, getFirmwareInfo and
 * downloadFile, and the create functions build a RavenmarkService as the service object. On the
 * main path a failed version query counts as no update, while a failed download or save ends in an
 * exception.
 */
#include "legacy/webservice/WebService.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/common/DebugLog.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/webservice/LogMask.h"
#include "legacy/webservice/RavenmarkService.h"
#include "platform/url/Url.h"

namespace Tether {

namespace {

// A version that does not parse counts as 0.0.0.
NspVersion parseVersion(const std::string& text) {
    NspVersion version;
    try {
        version.fromString(text);
    } catch (const std::exception&) {
        // A fresh object, so that nothing fromString may have set before it threw reaches the
        // caller.
        return NspVersion();
    }
    return version;
}

// Names the web service knows some of our models by.
std::string serviceModelName(const std::string& model) {
    // Compared with exact case, hence two spellings for each model: "Tamar3" and "TAMAR3" are sent
    // as "Q25", while "tamar3" goes out unchanged.
    static const struct {
        const char* model;
        const char* sent;
    } kRenames[] = {
        {"Tamar", "Velar alloy"},
        {"TAMAR", "Velar alloy"},
        {"TamarE", "Velar alloy black"},
        {"TAMARE", "Velar alloy black"},
        {"Tamar2", "Velar base"},
        {"TAMAR2", "Velar base"},
        {"Tamar3", "Q25"},
        {"TAMAR3", "Q25"},
    };
    for (const auto& rename : kRenames) {
        if (model == rename.model) return rename.sent;
    }
    return model;
}

// The log shows only whether a key was given, not the key or its length.
std::string maskedKey(const std::string& appKey) { return appKey.empty() ? "" : "***"; }

// A URI as the web service or a client hands it over, made fit to send: blanks, control
// bytes, bytes above 0x7E and the characters a URI never holds as they stand are
// percent-encoded; everything else, "%" of an escape already made included, is kept.
std::string encodeUriText(const std::string& uri) {
    // True keeps the character. Keeping "%" prevents double encoding: "a b%20c" becomes
    // "a%20b%20c".
    return platform::percentEncode(uri, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c < 0x7F && std::strchr("\"<>\\^`{|}", ch) == nullptr;
    });
}

}  // namespace

std::unique_ptr<WebService> WebService::create(const std::string& appKey,
                                               Ravenmark::ServiceType serviceType) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WebService::create. appKey=%s, serviceType=%d", maskedKey(appKey).c_str(),
                 static_cast<int>(serviceType));
    return std::make_unique<RavenmarkService>(appKey, serviceType, "");
}

std::unique_ptr<WebService> WebService::create(const std::string& appKey, const std::string& url) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WebService::create. appKey=%s, serviceUrl=%s", maskedKey(appKey).c_str(),
                 maskAppKey(url).c_str());
    return std::make_unique<RavenmarkService>(appKey, Ravenmark::UNKNOWN, url);
}

WebService::~WebService() = default;

ServiceCode WebService::downloadFirmware(const std::string& uri, Bytes& data,
                                         std::uint32_t& length) {
    return downloadFile(uri, data, length);
}

ServiceCode WebService::getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                           const std::string& maxVersion, bool kof,
                                           boost::property_tree::ptree& out) {
    // The dots are path separators of the property tree: this builds a device node with the
    // children model and version, and hardware below version. Only the model name is translated
    // for the service.
    boost::property_tree::ptree device;
    device.put("device.model", serviceModelName(model));
    device.put("device.version.hardware", hwVersion);
    return getFirmwareVersion(out, maxVersion, kof, device);
}

// False covers missing input, a failed query and no newer version alike; the address and version
// arguments are written only together with true.
bool WebService::isNewFirmwareAvailable(const std::string& model, const std::string& hwVersion,
                                        const std::string& currentVersion, std::string& uri,
                                        std::string& version, const std::string& maxVersion,
                                        bool forced, bool kof) {
    if (model.empty() || hwVersion.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WebService::isNewFirmwareAvailable: Model name or HwVersion not available.");
        return false;
    }
    std::string maxParameter;
    if (!maxVersion.empty()) {
        // A usable cap also sets forced, so the offered version is accepted even below the current
        // one: with 2.3.0 installed, a cap of 2.1.0 and an answer of 2.1.0, the result is true. A
        // cap whose key is 0, as for text that does not parse, is logged and dropped, and forced
        // keeps the caller's value.
        if (parseVersion(maxVersion).key() != 0) {
            forced = true;
            maxParameter = maxVersion;
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WebService::isNewFirmwareAvailable: Invalid maxfirmwareversion, "
                         "ignoring value");
        }
    }
    boost::property_tree::ptree answer;
    const ServiceCode code = getFirmwareVersion(model, hwVersion, maxParameter, kof, answer);
    if (code != ServiceOk) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WebService::isNewFirmwareAvailable: getFirmwareVersion failed with code %u",
                     static_cast<unsigned>(code));
        return false;
    }
    const NspVersion current = parseVersion(currentVersion);
    const std::string latestText = answer.get("hardware.firmware.version", std::string());
    const NspVersion latest = parseVersion(latestText);
    if (!forced && !(latest > current)) return false;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "WebService::isNewFirmwareAvailable: firmware update from %u.%u.%u to %u.%u.%u "
                 "is available for device %s",
                 unsigned{current.major}, unsigned{current.minor}, unsigned{current.patch},
                 unsigned{latest.major}, unsigned{latest.minor}, unsigned{latest.patch},
                 model.c_str());
    // Only blanks are escaped here. As fetchFirmware keeps "%" when it encodes, "a b.zip" becomes
    // "a%20b.zip" and stays so.
    uri = boost::algorithm::replace_all_copy(answer.get("hardware.firmware.uri", std::string()),
                                             " ", "%20");
    version = latestText;
    return true;
}

bool WebService::isNewFirmwareAvailable(const std::string& model, const std::string& hwVersion,
                                        const std::string& currentVersion, bool forced) {
    std::string uri;
    std::string version;
    return isNewFirmwareAvailable(model, hwVersion, currentVersion, uri, version, "", forced,
                                  false);
}

WebService::FetchResult WebService::fetchFirmware(std::string uriOrId) {
    std::string uri;
    // Text containing "http" or ".zip" anywhere is taken as the address itself, anything else as
    // an id for getFirmwareInfo to resolve: "fw/1.zip" is downloaded directly, "1234" is looked up
    // first.
    if (uriOrId.find("http") != std::string::npos || uriOrId.find(".zip") != std::string::npos) {
        uri = std::move(uriOrId);
    } else {
        boost::property_tree::ptree answer;
        const ServiceCode code = getFirmwareInfo(answer, uriOrId);
        if (code != ServiceOk) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WebService::fetchFirmware: getFirmwareInfo failed with code %u",
                         static_cast<unsigned>(code));
            return FetchResult(code);
        }
        uri = answer.get("firmware.binaryUri", std::string());
    }
    Bytes data;
    std::uint32_t length = 0;
    // The time covers the download alone, not the id lookup, and steady_clock is unaffected by
    // changes of the system time. A count of 2500000000 nanoseconds gives 2.5 seconds.
    const auto start = std::chrono::steady_clock::now();
    const ServiceCode code = downloadFirmware(encodeUriText(uri), data, length);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000.0;
    if (code != ServiceOk) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WebService::fetchFirmware: downloadFirmware failed with code %u",
                     static_cast<unsigned>(code));
    }
    // Also reached after a failed download, so callers must test the code before they use the
    // data.
    return FetchResult(code, std::move(data), length, seconds);
}

// Three results are possible: none when no update is offered, a version without a duration when
// the library already has it, and both after a download.
boost::optional<WebService::NewFirmware> WebService::downloadAndSaveNewFirmware(
    const std::string& model, const std::string& hwVersion, const std::string& currentVersion,
    const std::string& maxVersion, bool forced, bool kof) {
    std::string uri;
    std::string version;
    if (!isNewFirmwareAvailable(model, hwVersion, currentVersion, uri, version, maxVersion, forced,
                                kof)) {
        return boost::none;
    }
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    boost::property_tree::ptree entry;
    // The lookup takes the same server, model, hardware and version that saveFirmware gets below,
    // and a hit spares the download.
    if (library->getFirmwareInfo(getServerUrl(), model, hwVersion, version, entry)) {
        return NewFirmware{version, boost::none};
    }
    const FetchResult fetched = fetchFirmware(uri);
    // An OK code without bytes is a failure too, so an empty image is never saved.
    if (fetched.code != ServiceOk || !fetched.data || fetched.length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WebService::downloadAndSaveNewFirmware: failed to download firmware (uri "
                     "%s, code %u)",
                     maskAppKey(uri).c_str(), static_cast<unsigned>(fetched.code));
        std::ostringstream name;
        name << fetched.code;
        throw std::runtime_error(name.str());
    }
    // The bytes still belong to the fetch result: saveFirmware gets a plain pointer, valid until
    // this method ends.
    if (!library->saveFirmware(getServerUrl(), model, hwVersion, version, fetched.data.get(),
                               fetched.length, uri)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WebService::downloadAndSaveNewFirmware: failed to save firmware.");
        throw std::runtime_error("Failed to save firmware");
    }
    return NewFirmware{version, fetched.duration};
}

}  // namespace Tether
