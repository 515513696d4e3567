#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vellum {
class DeviceServiceBase;
}

namespace KDX {

// The node KDX/Settings: the settings of a connected legacy device. NSP watches take and give
// them as JSON, addressed by serial in the path (KDX/Settings/<serial>); the NSP dive computer
// as a KFL XML file that the client names in "SettingsFileURI", with its serial in "Serial".
// A device is reserved for the duration of a request, so that no other operation (a firmware
// update among them) runs on it meanwhile.
class Settings : public LegacySupport {
public:
    static const char* const kName;  // "Settings"
    // The KFL document's schema instance and schema namespaces, written on its root.
    static const char* const kXsiNamespace;
    static const char* const kXsdNamespace;
    // A settings file the client names is refused past this size, unread: a KFL settings
    // document is some kilobytes. Its tree costs about a hundred times the file's size in
    // memory, and nothing keeps requests from parsing side by side, so the bound is kept near
    // what a settings file needs.
    static constexpr std::uint64_t kMaxSettingsFileSize = 1024u * 1024;
    // It is refused past this depth too (levels of its tree), unparsed: the reader recurses
    // once per level, and a settings document nests a few.
    static constexpr unsigned kMaxSettingsDepth = 64;

    Settings(const Server* server, std::shared_ptr<Vellum::DeviceServiceBase> service);
    ~Settings() override;

    using LegacySupport::get;
    using LegacySupport::put;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;

private:
    Response getJson(const std::string& serial);
    Response putJson(const std::string& serial, const ltjson::Json& body);
    Response getXml(const std::string& serial, const std::string& fileUri);
    Response putXml(const std::string& serial, const std::string& fileUri);

    std::shared_ptr<Vellum::DeviceServiceBase> mDeviceService;
};

}  // namespace KDX
