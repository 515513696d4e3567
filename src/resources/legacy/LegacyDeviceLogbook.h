#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "legacy/service/LogbookListener.h"
#include "resources/data/LegacySupport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {
class Events;
}

namespace Vellum {

class LogbookProvider;

// The node LegacyDevice/Logbook: the logbook of a connected legacy device through the legacy
// device service, with the device reserved for each request.
//   GET <serial>/{init,entries,summary,data,tofile,synced}
//   GET <serial>/byid/<log id>/{data,tofile,synced}
//   PUT <serial>/status, <serial>/synced, <serial>/byid/<log id>/synced
// A logbook read reports its progress as PUTs on kdx://<API root>/Logbook/<serial>/Status,
// which reach the clients listening there.
class LegacyDeviceLogbook : public KDX::LegacySupport, public LogbookListener {
public:
    LegacyDeviceLogbook(const KDX::Server* server, std::weak_ptr<LogbookProvider> provider);
    ~LegacyDeviceLogbook() override;

    using KDX::LegacySupport::get;
    using KDX::LegacySupport::put;
    KDX::Response get(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override;

    void doUpdateProgress(int percent, const std::string& serial) override;

    // Sends "a new log" to the listeners of <serial>/Logbook/UnsynchronisedLogs.
    void sendNewLogNotification(const std::string& serial);
    // Whether the sub-path can be subscribed to.
    KDX::Response subscriptionRequest(const std::string& subPath) const;

protected:
    void registerFinished() override;

private:
    struct Request {
        std::string serial;
        bool byId = false;
        std::uint32_t logId = 0;
        std::string resource;
    };

    Request parsePath(const KDX::Header& header) const;
    std::shared_ptr<LogbookProvider> provider(KDX::Response& refusal) const;

    KDX::Response initLogbook(const std::string& serial);
    KDX::Response getEntries(const std::string& serial, const ltjson::Json& body);
    KDX::Response getSyncedState(const std::string& serial, std::uint32_t logId);
    KDX::Response putSyncedState(const std::string& serial, std::uint32_t logId,
                                 const ltjson::Json& body);
    KDX::Response putAllSynced(const std::string& serial);
    KDX::Response getDataAndSummary(const std::string& serial, std::uint32_t logId,
                                    const ltjson::Json& body, bool filesOnly);

    std::weak_ptr<LogbookProvider> mProvider;
    // Found on the first new-log notification; two may look it up at once.
    std::mutex mEventsMutex;
    std::weak_ptr<KDX::Events> mEvents;
};

}  // namespace Vellum
