/*
 * Answers a request for a device's UTC offset by trying a chain of sources until one yields a
 * value. get() settles the moment to evaluate, from the body or the device's own clock, then tries
 * the cache, the synced zone name, the device's stored offset and its zone ID. The last three
 * query the device through ask() and store what they learned with updateCache(). The cache holds
 * the source rather than the computed result where it can, so one entry serves different
 * timestamps. mCacheLock covers only the map and is not held during device requests.
 */
#include "resources/data/TimeZone.h"

#include "core/common/DebugLog.h"
#include "core/kdx/PathParseUtil.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"

#include <date/tz.h>

#include <exception>
#include <set>
#include <utility>

namespace KDX {
namespace {

constexpr unsigned long kDeviceTimeoutMs = 3000;
constexpr std::uint32_t kDeviceAttempts = 3;

const char* const kTimePath = "/Dev/Time";
const char* const kAutoSyncPath = "/Settings/General/AutomaticTimeZoneSync";
const char* const kZoneInfoPath = "/Settings/General/TimeZoneInfo";
const char* const kOffsetPath = "/Settings/User/Time/LocalTime/Offset";
const char* const kZoneIdPath = "/Settings/User/Time/LocalTime/TimeZone";

// The offset depends on the moment because get_info picks the rule in force then: Europe/Berlin
// gives 3600 s in January and 7200 s in July.
std::int64_t zoneOffsetSeconds(const date::time_zone& zone, std::int64_t utcSeconds) {
    const date::sys_seconds at{std::chrono::seconds{utcSeconds}};
    return zone.get_info(at).offset.count();
}

std::int64_t logZoneOffset(const date::time_zone& zone, std::int64_t utcSeconds) {
    const std::int64_t seconds = zoneOffsetSeconds(zone, utcSeconds);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s offset %lld s @ %lld UTC",
                 zone.name().c_str(), static_cast<long long>(seconds),
                 static_cast<long long>(utcSeconds));
    return TimeZone::secondsToMinutes(seconds);
}

// Counterpart of logZoneOffset() for zones of the built-in table: the table is asked for seconds
// at the given moment, and the caller receives minutes.
std::int64_t logTableOffset(qel::TimeZone::Id id, std::int64_t utcSeconds) {
    const std::int64_t seconds = qel::TimeZone::getOffset_s(id, utcSeconds);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s offset %lld s @ %lld UTC",
                 qel::TimeZone::getShortName(id), static_cast<long long>(seconds),
                 static_cast<long long>(utcSeconds));
    return TimeZone::secondsToMinutes(seconds);
}

}  // namespace

const char* const TimeZone::kContentKey = "Content";
const char* const TimeZone::kOffsetKey = "Offset";
const char* const TimeZone::kTimestampKey = "Timestamp";

// Delegates to the other constructor with real device requests and a real clock. If the lattice
// has expired or is not an LT::Lattice, the cast passes a null pointer on. The steady clock keeps
// cache ages unaffected by changes to the system time.
TimeZone::TimeZone(const Server* server, std::weak_ptr<LT::LatticeBase> lattice,
                   int cacheLifetimeSeconds)
    : TimeZone(
          server,
          std::make_unique<LT::Sync<JsonBody>>(
              std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()),
              std::set<Status>{OK, NOT_FOUND, BAD_GATEWAY, GATEWAY_TIMEOUT}, kDeviceAttempts, 0),
          cacheLifetimeSeconds, [] { return std::chrono::steady_clock::now(); }) {}

TimeZone::TimeZone(const Server* server, std::unique_ptr<Device> device, int cacheLifetimeSeconds,
                   Clock clock)
    : ServerNode("TimeZone", server, true),
      mDevice(std::move(device)),
      mCacheLifetime(cacheLifetimeSeconds),
      mClock(std::move(clock)) {}

// Defined here because the header only forward-declares the type behind mDevice, and unique_ptr
// needs the complete type to delete it.
TimeZone::~TimeZone() = default;

Response TimeZone::parsePath(const Header& header, const std::string& nodeFullName,
                             std::string& serial) const {
    // Parts after the serial are ignored.
    serial = PathParseUtil::getSubPathParts(nodeFullName, header.mUri).front();
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
    return Response(OK, {}, {}, {});
}

Response TimeZone::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Response parsed = parsePath(header, getFullName(), serial);
    if (parsed.status() != OK) return parsed;

    std::int64_t timestamp = 0;
    const ltjson::Json& given = body[kTimestampKey];
    // A Timestamp that is absent or not a number is no error: the device's current time takes its
    // place, at the cost of one more request.
    if (given.type() == ltjson::Json::NUMBER) {
        timestamp = given.int_value();
    } else {
        Status status = OK;
        ltjson::Json answer;
        // Without a moment there is nothing to evaluate, so the status of the failed device
        // request becomes the status of this answer, with an empty body.
        if (!ask(serial, kTimePath, status, answer)) return Response(status, {}, {}, {});
        const ltjson::Json& clock = answer[kContentKey];
        if (clock.type() != ltjson::Json::NUMBER)
            return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
        timestamp = clock.int_value();
    }

    // Each source reports failure as nullopt, so an offset of 0 minutes is a real answer and ends
    // the chain. The cache must come first, since the other sources send device requests.
    std::optional<std::int64_t> offset = getOffsetBasedOnCachedData(serial, timestamp);
    if (!offset) offset = getOffsetBasedOnTimeZoneInfo(serial, timestamp);
    if (!offset) offset = getOffsetFromDevice(serial);
    if (!offset) offset = getOffsetBasedOnTimeZoneId(serial, timestamp);
    if (!offset) return Response(NOT_FOUND, {}, {}, {});
    const ltjson::Json answer =
        ltjson::Json::object{{kOffsetKey, static_cast<int>(static_cast<std::int32_t>(*offset))}};
    return Response(OK, answer.dump(), {}, {});
}

bool TimeZone::ask(const std::string& serial, const char* path, Status& status,
                   ltjson::Json& answer) {
    const auto result =
        mDevice->op(ltclient::Operation::GET, "/net/" + serial + path, "", kDeviceTimeoutMs);
    status = result.status();
    answer = result.mBody;
    return status == OK;
}

std::int64_t TimeZone::secondsToMinutes(std::int64_t seconds) {
    // For example, 20700 s gives exactly 345 minutes, while -1172 s is logged and gives -19,
    // because integer division drops the remaining 32 s.
    if (seconds % 60 != 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Precision loss when converting %lld s to minutes",
                     static_cast<long long>(seconds));
    }
    return seconds / 60;
}

std::optional<std::int64_t> TimeZone::getOffsetBasedOnCachedData(const std::string& serial,
                                                                 std::int64_t utcSeconds) {
    // Held until return, since entry refers into the map. The mutex is not recursive, so nothing
    // called from here may go through updateCache().
    std::lock_guard<std::mutex> lock(mCacheLock);
    const auto found = mCache.find(serial);
    if (found == mCache.end()) return std::nullopt;
    // An entry exactly as old as the lifetime is still used: with 300 s it expires only once its
    // age exceeds 300 s. Expired entries are removed when their serial is next looked up.
    if (mClock() - found->second.storedAt > mCacheLifetime) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "TZ cache for %s expired",
                     serial.c_str());
        mCache.erase(found);
        return std::nullopt;
    }
    const CacheEntry& entry = found->second;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Using cached TZ data of type %d for %s",
                 static_cast<int>(entry.kind), serial.c_str());
    switch (entry.kind) {
        case CacheEntry::ZONE_ID:
            return logTableOffset(entry.zoneId, utcSeconds);
        case CacheEntry::DEVICE_OFFSET:
            // Already in minutes and tied to no zone rules, so utcSeconds has no influence here,
            // unlike in the two zone cases.
            return entry.offset;
        case CacheEntry::ZONE_NAME:
            if (entry.zone != nullptr) return logZoneOffset(*entry.zone, utcSeconds);
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> TimeZone::getOffsetBasedOnTimeZoneInfo(const std::string& serial,
                                                                   std::int64_t utcSeconds) {
    Status status = OK;
    ltjson::Json answer;
    if (!ask(serial, kAutoSyncPath, status, answer)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Failed to query AutomaticTimeZoneSync from %s: %s", serial.c_str(),
                     getStatus(status).c_str());
        return std::nullopt;
    }
    // With automatic sync off the zone name is not even requested, and get() moves on to the
    // device's stored offset.
    if (!answer[kContentKey].bool_value()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "AutomaticTimeZoneSync disabled for %s",
                     serial.c_str());
        return std::nullopt;
    }
    if (!ask(serial, kZoneInfoPath, status, answer)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Failed to query TimeZoneInfo from %s: %s", serial.c_str(),
                     getStatus(status).c_str());
        return std::nullopt;
    }
    const std::string name = answer[kContentKey]["tzName"].string_value();
    if (name.empty()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "tzName not set for %s", serial.c_str());
        return std::nullopt;
    }
    const date::time_zone* zone = nullptr;
    // locate_zone throws for a name missing from the time zone database. Catching it here turns an
    // unknown name into a missing source, so the later ones still get their turn.
    try {
        zone = date::locate_zone(name);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to look up timezone \"%s\": %s",
                     name.c_str(), e.what());
        return std::nullopt;
    }
    if (zone == nullptr) return std::nullopt;
    CacheEntry entry;
    entry.kind = CacheEntry::ZONE_NAME;
    // The entry keeps a plain pointer into the date library's database and does not own the zone.
    entry.zone = zone;
    entry.storedAt = mClock();
    updateCache(serial, entry);
    return logZoneOffset(*zone, utcSeconds);
}

std::optional<std::int64_t> TimeZone::getOffsetFromDevice(const std::string& serial) {
    Status status = OK;
    ltjson::Json answer;
    if (!ask(serial, kOffsetPath, status, answer)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Failed to query TZ offset from %s: %s",
                     serial.c_str(), getStatus(status).c_str());
        return std::nullopt;
    }
    const ltjson::Json& content = answer[kContentKey];
    // The type is checked before the value is read, so a malformed answer is neither cached nor
    // taken for an offset of 0.
    if (content.type() != ltjson::Json::NUMBER) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Unexpected /Settings/User/Time/LocalTime/Offset response from %s: %s",
                     serial.c_str(), answer.dump().c_str());
        return std::nullopt;
    }
    CacheEntry entry;
    entry.kind = CacheEntry::DEVICE_OFFSET;
    // The number is taken over as minutes without conversion; secondsToMinutes() is applied only
    // to offsets computed from a zone.
    entry.offset = content.int_value();
    entry.storedAt = mClock();
    updateCache(serial, entry);
    return entry.offset;
}

std::optional<std::int64_t> TimeZone::getOffsetBasedOnTimeZoneId(const std::string& serial,
                                                                 std::int64_t utcSeconds) {
    Status status = OK;
    ltjson::Json answer;
    if (!ask(serial, kZoneIdPath, status, answer)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Failed to query TZ ID from %s: %s",
                     serial.c_str(), getStatus(status).c_str());
        return std::nullopt;
    }
    const qel::TimeZone::Id id =
        qel::TimeZone::parseNameToId(answer[kContentKey].string_value().c_str());
    // Valid IDs lie below kCount, so this rejects an unparsable name before it can be cached or
    // used to look up the table.
    if (id >= qel::TimeZone::kCount) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to parse TZ ID from response: %s",
                     answer.dump().c_str());
        return std::nullopt;
    }
    CacheEntry entry;
    entry.kind = CacheEntry::ZONE_ID;
    entry.zoneId = id;
    entry.storedAt = mClock();
    updateCache(serial, entry);
    return logTableOffset(id, utcSeconds);
}

void TimeZone::updateCache(const std::string& serial, CacheEntry entry) {
    std::lock_guard<std::mutex> lock(mCacheLock);
    // emplace leaves an existing key untouched, so the old entry has to go first. When two
    // requests for one serial overlap, the later store wins and its storedAt restarts the
    // lifetime.
    mCache.erase(serial);
    mCache.emplace(serial, entry);
}

}  // namespace KDX
