// What a device answers to the activity and time-zone nodes: the first byte picks the status
// (even: 200, odd: 202) and, with its bit 1, answers the time-zone sync flag true; the rest is
// the answer's JSON text, given to every other request. A trend
// page is read and converted with the limit under "n", and each time-zone source asked at the
// timestamp under "t".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "lattice/glue/SyncVerbs.h"
#include "resources/data/Activity.h"
#include "resources/data/TimeZone.h"

namespace {

class Answers : public KDX::LT::SyncVerbs<KDX::JsonBody> {
public:
    Answers(KDX::Status status, ltjson::Json body, bool syncOn)
        : KDX::LT::SyncVerbs<KDX::JsonBody>(Retry{}, {}),
          mStatus(status),
          mBody(std::move(body)),
          mSyncOn(syncOn) {}
    TResponse op(ltclient::Operation, const std::string& path, const std::string&,
                 unsigned long) override {
        if (mSyncOn && path.find("AutomaticTimeZoneSync") != std::string::npos) {
            return TResponse(KDX::Header(KDX::OK, path, 0, {}, 0),
                             ltjson::Json::object{{"Content", true}});
        }
        return TResponse(KDX::Header(mStatus, path, 0, {}, 0), mBody);
    }

private:
    KDX::Status mStatus;
    ltjson::Json mBody;
    bool mSyncOn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    const KDX::Status status = data[0] % 2 == 0 ? KDX::OK : KDX::ACCEPTED;
    std::string error;
    const ltjson::Json body =
        ltjson::Json::parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), error);

    // No server: the offset requests of the trend fail at once and give 0.
    KDX::Activity activity(nullptr, std::make_unique<Answers>(status, body, false));
    KDX::Activity::Entries entries;
    activity.getFragment("FUZZ", 0, entries);
    const auto json = KDX::Activity::entriesToJson(entries, body["n"].int_value());
    (void)ltjson::Json(json).dump();

    KDX::TimeZone zone(nullptr, std::make_unique<Answers>(KDX::OK, body, (data[0] & 2) != 0), 300,
                       [] { return std::chrono::steady_clock::time_point(); });
    const std::int64_t at = body["t"].int_value();
    zone.getOffsetBasedOnTimeZoneInfo("FUZZ", at);
    zone.getOffsetBasedOnCachedData("FUZZ", at);
    zone.getOffsetFromDevice("FUZZ");
    zone.getOffsetBasedOnTimeZoneId("FUZZ", at);
    zone.getOffsetBasedOnCachedData("FUZZ", at);
    return 0;
}
