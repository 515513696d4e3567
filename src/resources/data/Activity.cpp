/*
 * Answers a GET for a device's activity trend. The path gives the serial; get then pages through
 * the trend with getFragment, starting at the caller's limit and moving a millisecond cursor to
 * the last entry of each page. getFragment checks each element and asks an internal time zone
 * resource for the offset behind its local time. Once the last page is in, entriesToJson drops
 * what is not newer than the limit and builds the reply. Nothing is returned from a read that
 * fails part way.
 */
#include "resources/data/Activity.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

namespace KDX {
namespace {

constexpr unsigned long kPageTimeoutMs = 3000;
constexpr std::uint64_t kOffsetTimeoutMs = 5000;
constexpr std::uint32_t kDeviceAttempts = 3;
// An entry counts as newer than the limit from this far into the limit's second.
constexpr std::int64_t kNewerThanSlackMs = 999;
// The largest limit in seconds for which seconds * 1000 + 999 still fits a signed 64-bit integer.
constexpr std::uint64_t kLatestNewerThan =
    (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - kNewerThanSlackMs) /
    1000;

const char* const kTrendPath = "/Activity/TrendData";

// A missing or non-numeric value stays empty, and entriesToJson then leaves its key out rather
// than reporting a zero.
std::optional<std::uint8_t> optionalByte(const ltjson::Json& value) {
    if (value.type() != ltjson::Json::NUMBER) return std::nullopt;
    return static_cast<std::uint8_t>(value.uint_value() & 0xFF);
}

// A number a float holds; none for any other value, so a device's out-of-range value is
// treated as one that is not a number.
std::optional<float> optionalFloat(const ltjson::Json& value) {
    if (value.type() != ltjson::Json::NUMBER) return std::nullopt;
    const double number = value.number_value();
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too. A
    // value such as 1e39 is a valid double but lies past the float range.
    if (!(number >= -std::numeric_limits<float>::max() &&
          number <= std::numeric_limits<float>::max())) {
        return std::nullopt;
    }
    return static_cast<float>(number);
}

Response status(Status status) { return Response(status, {}, {}, {}); }

// The local times the calendar writes: years 1400 to 9999.
constexpr long long kFirstWritableSecond = -17987443200LL;  // 1400-01-01T00:00:00
constexpr long long kLastWritableSecond = 253402300799LL;   // 9999-12-31T23:59:59

// The UTC test comes first and keeps the sum small; the offset can still push a time over the
// edge. For example, 253402300799 is writable at offset 0 but not at 60, where local time would
// fall in the year 10000.
bool writableTime(std::int64_t utcSeconds, int offsetMinutes) {
    if (utcSeconds < kFirstWritableSecond || utcSeconds > kLastWritableSecond) return false;
    const long long local = utcSeconds + static_cast<long long>(offsetMinutes) * 60;
    return local >= kFirstWritableSecond && local <= kLastWritableSecond;
}

}  // namespace

Activity::Activity(const Server* server, std::weak_ptr<LT::LatticeBase> lattice)
    : Activity(server, std::make_unique<LT::Sync<JsonBody>>(
                           std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()),
                           std::set<Status>{OK, ACCEPTED, NO_CONTENT, NOT_FOUND,
                                            RANGE_NOT_SATISFIABLE, BAD_GATEWAY, GATEWAY_TIMEOUT},
                           kDeviceAttempts, 0)) {}

Activity::Activity(const Server* server, std::unique_ptr<Device> device)
    : ServerNode("Activity", server, true),
      mDevice(std::move(device)),
      mInternal({1, std::chrono::milliseconds(0), {}}, {}, server) {}

Activity::~Activity() = default;

// Fills serial and resource, and returns OK only for a serial followed by entries, in any letter
// case. The resource name is checked before the serial, so an unknown resource gives BAD_REQUEST
// even when the serial is empty.
Response Activity::parsePath(const Header& header, const std::string& nodeFullName,
                             std::string& serial, ActivityResource& resource) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(nodeFullName, header.mUri);
    serial = parts[0];
    bool named = false;
    if (parts.size() > 1) {
        if (Util::tolower(parts[1]) != "entries") {
            return Response::makeError(BAD_REQUEST, "invalid path - unknown resource");
        }
        named = true;
        resource.entries = true;
    }
    if (parts.size() > 2) {
        return Response::makeError(BAD_REQUEST, "invalid path - too many parameters");
    }
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
    if (!named) return Response::makeError(BAD_REQUEST, "invalid path - missing resource path");
    return status(OK);
}

Response Activity::get(const Header& header, const ltjson::Json& body) {
    // NewerThan is in seconds, while the cursor and the entries are in milliseconds: 1700000000
    // becomes 1700000000000. Without a number the limit is 0, which reads from the beginning and
    // filters nothing.
    const ltjson::Json& newerThan = body["NewerThan"];
    // Seconds so far ahead that nothing is newer stay within what the limit arithmetic holds.
    const std::int64_t limit =
        newerThan.type() == ltjson::Json::NUMBER
            ? static_cast<std::int64_t>(
                  std::min<std::uint64_t>(newerThan.uint_value(), kLatestNewerThan) * 1000)
            : 0;
    std::int64_t cursor = limit;
    // Moves together with the cursor. Zero means the read already starts at the beginning, so a
    // 416 then has nothing earlier to fall back to.
    std::int64_t resetMark = limit;

    std::string serial;
    ActivityResource resource;
    Response parsed = parsePath(header, getFullName(), serial, resource);
    if (parsed.status() != OK) return parsed;

    Entries result;
    // One read again from the beginning per request: a device that keeps answering 416
    // would otherwise hold the request for ever.
    bool restarted = false;
    std::size_t read = 0;
    for (std::size_t pages = 1;; ++pages) {
        // Tested before each request, so the page that crosses the entry limit is still taken in
        // and the next request is refused. A restart resets neither count, so both passes share
        // the same limits.
        if (pages > kMaxPages || read > kMaxEntries) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Activity::get: %s: trend goes on past %zu pages, %zu entries",
                         serial.c_str(), pages - 1, read);
            return Response::makeError(INTERNAL_SERVER_ERROR, "TrendData too large");
        }
        Entries page;
        Response answer = getFragment(serial, cursor, page);
        if (answer.status() == OK) {
            // OK marks the last page. splice moves the list nodes over without copying them and
            // leaves page empty.
            result.splice(result.end(), page);
            break;
        }
        // ACCEPTED means that more of the trend follows, so this page must supply the next cursor.
        if (answer.status() == ACCEPTED) {
            if (page.empty()) {
                return Response::makeError(INTERNAL_SERVER_ERROR, "Empty array was returned");
            }
            // A page that does not move the cursor on would be asked for again and again.
            if (page.back().timestamp <= cursor) {
                return Response::makeError(INTERNAL_SERVER_ERROR, "TrendData did not advance");
            }
            // The next request starts at this page's last time: a page ending at 1700000060000
            // makes that the next timestamp sent.
            cursor = resetMark = page.back().timestamp;
            read += page.size();
            result.splice(result.end(), page);
            continue;
        }
        if (answer.status() == RANGE_NOT_SATISFIABLE && resetMark != 0 && !restarted) {
            // Read again from the beginning; what the earlier pages gave comes again, so it
            // goes now rather than appearing twice.
            cursor = resetMark = 0;
            // limit itself is kept, so the older entries that a restart brings in are still
            // filtered out at the end.
            restarted = true;
            result.clear();
            continue;
        }
        // Any other device status ends the request and discards the pages read so far. A second
        // 416, or one when reading from 0, also lands here.
        return Response(answer.status(), {}, {}, answer.errorText());
    }

    const ltjson::Json::array entries = entriesToJson(result, limit);
    // Also reached when the device had entries but none of them was newer than the limit.
    if (entries.empty()) return status(NO_CONTENT);
    return Response(OK, ltjson::Json(entries).dump(), {}, {});
}

// Requests one page from startMs on and appends its usable elements to entries. The device's OK or
// ACCEPTED is returned unchanged, because get relies on it to tell the last page from an earlier
// one.
Response Activity::getFragment(const std::string& serial, std::int64_t startMs, Entries& entries) {
    const std::string contract =
        ltjson::Json(ltjson::Json::object{{"timestamp", static_cast<long long>(startMs)}}).dump();
    const auto answer = mDevice->op(ltclient::Operation::GET, "/net/" + serial + kTrendPath,
                                    contract, kPageTimeoutMs);
    const Status device = answer.status();
    // Only the status is passed on; get decides whether it means a restart or the end.
    if (device != OK && device != ACCEPTED) return status(device);

    const ltjson::Json& content = answer.mBody["Content"];
    if (content.type() != ltjson::Json::OBJECT) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "TrendData is not an object");
    }
    const ltjson::Json& items = content["entries"];
    if (items.type() != ltjson::Json::ARRAY) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "TrendData entries is not an array");
    }
    for (const ltjson::Json& item : items.array_items()) {
        const ltjson::Json& steps = item["steps"];
        const ltjson::Json& timestamp = item["timestamp"];
        const ltjson::Json& energy = item["energy"];
        const std::optional<float> energyValue = optionalFloat(energy);
        // Steps, timestamp and energy are required, and an element lacking one is skipped without
        // failing the page. The remaining values are optional.
        if (steps.type() != ltjson::Json::NUMBER || timestamp.type() != ltjson::Json::NUMBER ||
            !energyValue) {
            continue;
        }
        ActivityEntry entry;
        entry.timestamp = static_cast<std::int64_t>(timestamp.uint_value());
        const std::int64_t seconds = entry.timestamp / 1000;
        // Asked for each entry's own second, so entries on either side of a clock change can get
        // different offsets. This costs one internal request per entry.
        const int offset = getTimeZoneOffset(serial, seconds);
        entry.energy = *energyValue;
        entry.steps = static_cast<std::uint32_t>(steps.uint_value());
        entry.hr = optionalByte(item["hr"]);
        entry.hrMin = optionalByte(item["hrMin"]);
        entry.hrMax = optionalByte(item["hrMax"]);
        entry.spo2 = optionalFloat(item["spo2"]);
        entry.altitude = optionalFloat(item["altitude"]);
        // Must come before the formatting below, which needs a time within the calendar's years.
        if (!writableTime(seconds, offset)) {
            // A time no calendar date can show: the element is as unusable as one without a
            // timestamp, and must not end the whole request.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Activity::getFragment: Skipped entry at %lld ms",
                         static_cast<long long>(entry.timestamp));
            continue;
        }
        entry.localTime = Util::ISO8601ExtendedLocalTime(seconds, offset);
        entries.push_back(std::move(entry));
    }
    return status(device);
}

// Returns the minutes to add to UTC for this serial at the given second. A failed lookup gives 0,
// so the entry is kept and shown in UTC rather than lost.
int Activity::getTimeZoneOffset(const std::string& serial, std::int64_t utcSeconds) {
    const std::string body =
        ltjson::Json(
            ltjson::Json::object{{"Timestamp", static_cast<unsigned long long>(utcSeconds)}})
            .dump();
    const auto answer =
        mInternal.get(Vellum::getApiRoot() + "/Timezone/" + serial, body, kOffsetTimeoutMs);
    if (answer.status() != OK) return 0;
    const double offset = answer.mBody["Offset"].number_value();
    // Minutes of a day or so either way; anything past an int is no offset at all.
    if (!(offset > std::numeric_limits<int>::min() && offset < std::numeric_limits<int>::max())) {
        return 0;
    }
    // The cast drops any fraction: 90.5 becomes 90.
    return static_cast<int>(offset);
}

// Filters the caller's list in place, then converts what is left in the same order. A limit of 0
// keeps every entry.
ltjson::Json::array Activity::entriesToJson(Entries& entries, std::int64_t limitMs) {
    if (!entries.empty() && limitMs != 0) {
        // Output times are whole seconds, so entries early in the limit's own second would look no
        // newer than it. With a limit of 1700000000000, from is 1700000000999: an entry at
        // 1700000000500 is dropped and one at 1700000001000 is kept. A limit too close to the
        // maximum is clamped, since adding the slack would overflow.
        const std::int64_t from =
            limitMs > std::numeric_limits<std::int64_t>::max() - kNewerThanSlackMs
                ? std::numeric_limits<std::int64_t>::max()
                : limitMs + kNewerThanSlackMs;
        entries.remove_if([from](const ActivityEntry& entry) { return entry.timestamp < from; });
    }
    ltjson::Json::array out;
    out.reserve(entries.size());
    for (const ActivityEntry& entry : entries) {
        ltjson::Json::object item{
            {"Timestamp", static_cast<long long>(entry.timestamp / 1000)},
            {"Steps", static_cast<unsigned int>(entry.steps)},
            {"Energy", static_cast<double>(entry.energy)},
            {"TimeISO8601", entry.localTime},
        };
        // Optional readings appear only when the device gave a usable number, so a client can tell
        // a missing value from a measured zero.
        if (entry.hr) item.emplace_back("HR", static_cast<int>(*entry.hr));
        if (entry.hrMin) item.emplace_back("HRMin", static_cast<int>(*entry.hrMin));
        if (entry.hrMax) item.emplace_back("HRMax", static_cast<int>(*entry.hrMax));
        if (entry.spo2) item.emplace_back("SpO2", static_cast<double>(*entry.spo2));
        if (entry.altitude) item.emplace_back("Altitude", static_cast<double>(*entry.altitude));
        out.emplace_back(std::move(item));
    }
    return out;
}

}  // namespace KDX
