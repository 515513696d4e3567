/*
 * Reads and writes a device's settings in two forms: as JSON in the request and answer, or as an
 * XML file named by the client. get and put choose the form, and each of the four methods behind
 * them finds the device, reserves it, makes the device call and turns exceptions into answers. An
 * Error carries its own status, while other exceptions mostly become 500. Client input is checked
 * before the device is reserved for writing, so bad input does not reach it.
 */
#include "resources/legacy/Settings.h"

#include "core/common/BoundedXml.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/ValidSerial.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/RefusedInput.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/KflNamespace.h"
#include "legacy/service/DeviceServiceBase.h"
#include "platform/file/RegularFile.h"
#include "platform/json/JsonText.h"
#include "resources/data/Logbook.h"
#include "resources/data/TargetFile.h"
#include "resources/legacy/DeviceResultResponse.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace KDX {
namespace {

namespace pt = boost::property_tree;

const char* const kFamily = "Tamar";
const char* const kFileKey = "SettingsFileURI";

// A failure of this resource with the status to answer.
class Error : public std::runtime_error {
public:
    Error(Status status, const std::string& message)
        : std::runtime_error(message), mStatus(status) {}
    Status status() const { return mStatus; }

private:
    Status mStatus;
};

Response ok() { return Response(OK, {}, {}, {}); }
Response failed(Status status, std::string text) { return Response::makeError(status, text); }

// A failed device call: its status with the step's text and the result's name.
void check(int result, const std::string& step) {
    // Step texts end in ": " so that the result's name can follow, as in "Failed to restart
    // device: " and then the name. Success returns without a word, so calls can be written in
    // sequence.
    if (result == DEVICE_RESULT_OK) return;
    throw Error(DeviceResultResponse(result).status(), step + EndDevice::getResultStr(result));
}

bool hasMember(const ltjson::Json& body, const char* key) {
    // Tells a key that is present from one that is absent, whatever its value: an empty
    // "SettingsFileURI" still selects the XML form and fails there as a bad file.
    if (body.type() != ltjson::Json::OBJECT) return false;
    const auto& members = body.object_items();
    return std::any_of(members.begin(), members.end(),
                       [&](const ltjson::Json::object::value_type& m) { return m.first == key; });
}

// The client's file as it names it, cleaned, without "file://".
std::string shownPath(std::string text) {
    // For messages only. The path that is opened comes from Logbook::getFullFilePath, so a change
    // here does not alter which file is used.
    Util::deSlash(text);
    const std::string prefix = Util::kFileUriPrefix;
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) {
        text.erase(at, prefix.size());
    }
    return text;
}

// The client's settings file as a tree. The file is read once, bounded, and only when it is a
// regular file: a pipe or a device put in its place would block the request for good.
pt::ptree readSettingsFile(const std::string& path, const std::string& shown) {
    std::vector<std::uint8_t> bytes;
    // A file past the bound answers REQUEST_TOO_LARGE, the other failures BAD_REQUEST. `shown` is
    // the client's own spelling, `path` the one that was opened.
    switch (RegularFile::read(path, Settings::kMaxSettingsFileSize, bytes)) {
        case RegularFile::Outcome::kRead:
            break;
        case RegularFile::Outcome::kTooLarge:
            throw Error(REQUEST_TOO_LARGE, "File in \"" + shown + "\" is too large");
        case RegularFile::Outcome::kUnreadable:
            throw Error(BAD_REQUEST, "Failed to read XML file: " + path + ": cannot open file");
        default:
            throw Error(BAD_REQUEST, "Failed to read XML file: " + shown + ": not a regular file");
    }
    pt::ptree tree;
    try {
        // Past its depth the file is refused as the reader refuses bad text.
        Util::readBoundedXml(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tree,
            pt::xml_parser::trim_whitespace,
            {Settings::kMaxSettingsFileSize, Settings::kMaxSettingsDepth});
    } catch (const pt::xml_parser_error& e) {
        // Named by the file, as the reader names a file it opens itself.
        throw Error(BAD_REQUEST, std::string("Failed to read XML file: ") +
                                     pt::xml_parser_error(e.message(), path, e.line()).what());
    }
    return tree;
}

// The dive computer of the serial; throws when the serial has no device or another family.
std::shared_ptr<EndDevice> diveComputer(const Vellum::DeviceServiceBase& service,
                                        const std::string& serial) {
    // An unknown serial is 404, a known device of another family 400; the null test must come
    // first, as the family is asked of the device.
    auto device = service.getDevice(serial);
    if (!device) throw Error(NOT_FOUND, "Serial " + serial + " not found");
    if (device->getDeviceFamily() != kFamily) {
        throw Error(BAD_REQUEST, "Device " + serial + " is not Velar device");
    }
    return device;
}

}  // namespace

const char* const Settings::kName = "Settings";
const char* const Settings::kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
const char* const Settings::kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

Settings::Settings(const Server* server, std::shared_ptr<Vellum::DeviceServiceBase> service)
    : LegacySupport(kName, server, {}), mDeviceService(std::move(service)) {}

Settings::~Settings() = default;

Response Settings::get(const Header& header, const ltjson::Json& body) {
    // A serial in the address decides for the JSON form, even if the body names a file. Only an
    // address without one, together with "SettingsFileURI" in the body, leads to the XML form,
    // which takes the serial from the body's "Serial".
    const std::string serial = PathParseUtil::getSubPathParts(getFullName(), header.mUri)[0];
    if (serial.empty() && hasMember(body, kFileKey)) {
        return getXml(body["Serial"].string_value(), body[kFileKey].string_value());
    }
    return getJson(serial);
}

Response Settings::put(const Header& header, const ltjson::Json& body) {
    // The same choice as in get, so that one address and body shape means the same form for
    // reading and writing.
    const std::string serial = PathParseUtil::getSubPathParts(getFullName(), header.mUri)[0];
    if (serial.empty() && hasMember(body, kFileKey)) {
        return putXml(body["Serial"].string_value(), body[kFileKey].string_value());
    }
    return putJson(serial, body);
}

Response Settings::getJson(const std::string& serial) {
    try {
        const auto watch = mDeviceService ? mDeviceService->getTarnDevice(serial) : nullptr;
        if (!watch) return failed(NOT_FOUND, "Device not supported or not connected");
        Response refusal;
        // An empty serial is replaced by the device's own, so the lock is taken on the device
        // actually used. The request is turned away only when there is no reservation and a
        // refusal was filled in; no reservation with an empty refusal goes on. The variable has to
        // live until the device call is over.
        const auto reservation =
            lockDevice(validSerial(serial.empty() ? watch->getSerialNumber() : serial), refusal);
        if (!reservation && !refusal.empty()) return refusal;
        sjson::Object settings;
        check(watch->loadSettings(settings), "Failed to load settings from device: ");
        return Response(OK, sjson::write(sjson::Value(std::move(settings))), {}, {});
    } catch (const Error& e) {
        return failed(e.status(), e.what());
    } catch (const std::exception& e) {
        return failed(INTERNAL_SERVER_ERROR, std::string("Unexpected error: ") + e.what());
    }
}

Response Settings::putJson(const std::string& serial, const ltjson::Json& body) {
    try {
        const auto watch = mDeviceService ? mDeviceService->getTarnDevice(serial) : nullptr;
        if (!watch) return failed(NOT_FOUND, "Device not supported or not connected");
        sjson::Value settings;
        // The two JSON libraries share no types, so the body is written out as text and read back.
        // This and the object test below come before the lock, so a malformed body does not
        // reserve the device.
        if (!sjson::read(body.dump(), settings)) {
            return failed(INTERNAL_SERVER_ERROR,
                          "Failed to convert settings json: not one JSON value");
        }
        // Anything but an object throws the value's type error.
        const sjson::Object& object = settings.getObject();
        // `object` refers into `settings`, which therefore has to outlive the save.
        Response refusal;
        const auto reservation =
            lockDevice(validSerial(serial.empty() ? watch->getSerialNumber() : serial), refusal);
        if (!reservation && !refusal.empty()) return refusal;
        check(watch->saveSettings(object), "Failed to save settings to device: ");
        return ok();
    } catch (const Error& e) {
        return failed(e.status(), e.what());
    } catch (const RefusedInput& e) {
        // Values the device code refuses are the client's error and answer 400, unlike the 500 for
        // other exceptions.
        return failed(BAD_REQUEST, std::string("Failed to save settings to device: ") + e.what());
    } catch (const std::exception& e) {
        return failed(INTERNAL_SERVER_ERROR, std::string("Unexpected error: ") + e.what());
    }
}

// The target file is opened before the settings are loaded, so a path that cannot be written is
// refused without a device transfer. The tree is then written to the open file, and only the
// commit at the end puts it in place.
Response Settings::getXml(const std::string& serial, const std::string& fileUri) {
    try {
        if (!mDeviceService) throw Error(NOT_FOUND, "Serial " + serial + " not found");
        const auto device = diveComputer(*mDeviceService, serial);
        Response refusal;
        const auto reservation =
            lockDevice(validSerial(serial.empty() ? device->getSerialNumber() : serial), refusal);
        if (!reservation && !refusal.empty()) return refusal;

        // Only absolute paths; the file is replaced whole once written, so a failure leaves
        // what was there.
        const std::string shown = shownPath(fileUri);
        const std::string path = Logbook::getFullFilePath(fileUri, true);
        std::unique_ptr<TargetFile> file;
        // An empty path means the client's name was not acceptable; no file is made and the same
        // refusal follows as for one that cannot be opened.
        if (!path.empty()) file = std::make_unique<TargetFile>(path);
        if (!file || !file->isOpen()) {
            throw Error(BAD_REQUEST, "Failed to open file " + shown + " for writing");
        }

        pt::ptree tree;
        check(device->loadSettings(tree), "Failed to load settings from device: ");
        // Only a tree with a "kfl" root gets the namespaces; another root is written as it came.
        // put replaces an attribute that is already there, so a namespace from the device does not
        // end up twice.
        if (auto kfl = tree.get_child_optional("kfl")) {
            kfl->put("<xmlattr>.xmlns:xsi", kXsiNamespace);
            kfl->put("<xmlattr>.xmlns:xsd", kXsdNamespace);
            kfl->put("<xmlattr>.xmlns", Logging::kKflNamespace);
        }
        // Caught here so that a write error gets its own text; the handlers at the end would call
        // it unexpected. Returning before commit leaves the old file in place.
        try {
            pt::write_xml(file->stream(), tree,
                          pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        } catch (const pt::xml_parser_error& e) {
            return failed(INTERNAL_SERVER_ERROR,
                          std::string("Failed to write XML file: ") + e.what());
        }
        // A full disk may show only now, so success is answered after the commit and not after the
        // write.
        if (!file->commit()) {
            return failed(INTERNAL_SERVER_ERROR, "Failed to write XML file: cannot write " + shown);
        }
        return ok();
    } catch (const Error& e) {
        return failed(e.status(), e.what());
    } catch (const std::exception& e) {
        return failed(INTERNAL_SERVER_ERROR, std::string("Unexpected error: ") + e.what());
    }
}

// Looks up the device, then reads and checks the file, and only then takes the lock, so a bad file
// costs the device nothing. Once the lock is held, the settings are saved and the device
// restarted.
Response Settings::putXml(const std::string& serial, const std::string& fileUri) {
    try {
        if (!mDeviceService) throw Error(NOT_FOUND, "Serial " + serial + " not found");
        const auto device = diveComputer(*mDeviceService, serial);

        const std::string path = Logbook::getFullFilePath(fileUri, true);
        const pt::ptree tree = readSettingsFile(path, shownPath(fileUri));
        // Any one of three places will do: "settings" at the top, or "DeviceSettings" or "Plans"
        // under "kfl". A file with only "kfl" and "Plans" passes, while well-formed XML with none
        // of them is refused.
        if (!tree.get_child_optional("settings") &&
            !tree.get_child_optional("kfl.DeviceSettings") &&
            !tree.get_child_optional("kfl.Plans")) {
            return failed(BAD_REQUEST, "XML does not have settings");
        }

        Response refusal;
        const auto reservation =
            lockDevice(validSerial(serial.empty() ? device->getSerialNumber() : serial), refusal);
        if (!reservation && !refusal.empty()) return refusal;
        // A failed save throws, so the restart is not reached with settings that were not taken.
        check(device->saveSettings(tree), "Failed to save settings to device: ");
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Restarting device after updating settings");
        // An error here is answered as a failure although the save before it went through; the
        // text names the restart, which tells the two cases apart.
        check(device->restart(), "Failed to restart device: ");
        return ok();
    } catch (const Error& e) {
        return failed(e.status(), e.what());
    } catch (const std::exception& e) {
        return failed(INTERNAL_SERVER_ERROR, std::string("Unexpected error: ") + e.what());
    }
}

}  // namespace KDX
