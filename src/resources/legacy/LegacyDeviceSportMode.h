#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"
#include "resources/legacy/SportModeAccess.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Vellum {

class DeviceServiceBase;

// The node LegacyDevice/SportMode: the custom modes, sport-mode groups, their timestamps and
// the apps of a legacy watch. The last sport-mode document of each watch is kept with the
// checksums of the watch's CustomModes and Apps areas, and reads are served from it while the
// watch's checksums are unchanged.
//   GET  <serial>/groups[/<id>], <serial>/timestamps/{groups,settings,displays},
//        <serial>/settings[/<id>], <serial>/displays[/<id>], <serial>/apps
//   PUT  <serial>/{groups,settings,displays}/<id>
//   POST <serial>/groups/<id>, and <serial> alone to flush the stored document to the watch
//   DEL  <serial>/groups/<id>
// In store-only mode the writes change only the stored document; a POST to the serial then
// writes it to the watch.
class LegacyDeviceSportMode : public KDX::LegacySupport, public SportModeAccess {
public:
    // Whole seconds since 1970-01-01 UTC.
    using Clock = std::function<std::uint32_t()>;

    LegacyDeviceSportMode(const KDX::Server* server, std::weak_ptr<DeviceServiceBase> service,
                          bool storeOnly, Clock clock = systemClock());
    ~LegacyDeviceSportMode() override;

    static Clock systemClock();

    using KDX::LegacySupport::del;
    using KDX::LegacySupport::get;
    using KDX::LegacySupport::post;
    using KDX::LegacySupport::put;
    KDX::Response post(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response get(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response del(const KDX::Header& header, const ltjson::Json& body) override;

    // SportModeAccess.
    bool findWatch(const std::string& serial, Watch& watch) override;
    int getModes(const std::string& serial, ltjson::Json& document) override;
    KDX::Response save(const std::string& serial, const ltjson::Json& document) override;
    std::uint32_t now() const override;

    // Sets the serial's store entry, replacing one before.
    void toStorage(const std::string& serial, const std::string& customModesChecksum,
                   const std::string& appsChecksum, const ltjson::Json& document);
    // The same for a document the watch holds (read, or just written) with its areas' checksums;
    // one whose modes show an app without its code is not stored, and the entry goes.
    void keepAsHeld(const std::string& serial, const std::string& customModesChecksum,
                    const std::string& appsChecksum, const ltjson::Json& document);
    // Writes the document to the watch and stores it with the checksums the driver reports.
    KDX::Response flush(const std::string& serial, const ltjson::Json& document);
    // Writes the stored document when the watch does not hold it already.
    KDX::Response flushToDevice(const std::string& serial);

    KDX::Response getGroups(const std::string& serial);
    KDX::Response getGroup(const std::string& serial, unsigned int id);
    KDX::Response getGroupTimestamps(const std::string& serial);
    KDX::Response getSettingsTimestamps(const std::string& serial);
    KDX::Response getDisplaysTimestamps(const std::string& serial);
    KDX::Response getTimestamps(const std::string& serial, const std::string& key);
    KDX::Response getSettings(const std::string& serial, unsigned int id);
    KDX::Response getDisplays(const std::string& serial, unsigned int id);
    KDX::Response getApps(const std::string& serial);

    // Runs one write of the watch with its write lock held, from the write's getModes through
    // its save.
    KDX::Response edit(const std::string& serial,
                       const std::function<KDX::Response(SportModeAccess&)>& write);
    // The writes, each through edit.
    KDX::Response postGroup(const std::string& serial, unsigned int id, const ltjson::Json& body);
    KDX::Response putGroup(const std::string& serial, unsigned int id, const ltjson::Json& body);
    KDX::Response delGroup(const std::string& serial, unsigned int id);
    KDX::Response putSettings(const std::string& serial, unsigned int id, const ltjson::Json& body);
    KDX::Response putDisplays(const std::string& serial, unsigned int id, const ltjson::Json& body);

    bool storeOnly() const { return mStoreOnly; }

private:
    void parsePath(const KDX::Header& header, std::string& serial, std::string& section,
                   std::string& timestampKind, unsigned int& id) const;
    void eraseEntry(const std::string& serial);

    std::weak_ptr<DeviceServiceBase> mDeviceService;
    // Guards the store only.
    std::mutex mStoreMutex;
    std::map<std::string, ltjson::Json> mStore;
    const bool mStoreOnly;
    const Clock mClock;
    // Held by a write from its document read through its save, and across a flush, so that
    // two edits of one watch cannot each save their own result over the other's.
    KDX::SerialLocks mWriteLocks;
};

}  // namespace Vellum
