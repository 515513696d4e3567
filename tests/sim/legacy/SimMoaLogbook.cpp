/*
 * Serves a watch's logbook to path queries and path sets from a list of entries held in memory.
 * Both requests are turned down until entries have been set. A query is decoded with the
 * descriptors passed in, and the logbook is then encoded over the same descriptors and answered in
 * pieces. A set is gathered packet by packet in a pending buffer and changes the entries when its
 * last packet comes. One mutex guards all of this state.
 */
#include "SimMoaLogbook.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

#include "SimBytes.h"
#include "SimNspDevice.h"
#include "kbem/KflParser.h"

namespace legacysim {

namespace {

using boost::property_tree::ptree;

// The header every path request and value packet begins with.
constexpr std::size_t kPathHeader = 6;
// The path header and the two-byte length of the encoded query, which lies at offset 6.
constexpr std::size_t kQueryHeader = 8;

BKFL::KflParser codecOver(const Bytes& descriptors) {
    BKFL::KflParser parser;
    parser.decode(descriptors.data(), descriptors.size());
    return parser;
}

}  // namespace

void SimMoaLogbook::setEntries(std::vector<Entry> entries) {
    std::lock_guard<std::mutex> guard(mMutex);
    mEntries = std::move(entries);
    mActive = true;
}

// An empty count brings back the number counted from the entries. This call alone does not make
// the logbook active.
void SimMoaLogbook::setUnsyncedCount(std::optional<int> count) {
    std::lock_guard<std::mutex> guard(mMutex);
    mUnsyncedCount = count;
}

std::vector<SimMoaLogbook::Entry> SimMoaLogbook::entries() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mEntries;
}

bool SimMoaLogbook::active() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mActive;
}

// Takes no lock itself: pathGet already holds the mutex, which is not recursive, so locking here
// would deadlock.
Bytes SimMoaLogbook::encoded(const Bytes& descriptors) const {
    ptree summary;
    summary.put("Count", mEntries.size());
    // An entry without a flag is not counted: flags of true, false and none give 1.
    const auto unsynced = std::count_if(mEntries.begin(), mEntries.end(),
                                        [](const Entry& e) { return e.synced && !*e.synced; });
    summary.put("UnsyncedRvkLogCount", mUnsyncedCount.value_or(static_cast<int>(unsynced)));
    if (!mEntries.empty()) {
        ptree& list = summary.put_child("Entries", ptree());
        for (const Entry& e : mEntries) {
            ptree entry;
            entry.put("Time", e.time);
            if (e.synced) entry.put("IsRvkSynced", *e.synced ? "true" : "false");
            // The dot in the key nests the address under MemArea. An address without a value adds
            // no node.
            const std::pair<const char*, const std::optional<std::int64_t>*> fields[] = {
                {"StartAddress1", &e.start1},
                {"EndAddress1", &e.end1},
                {"StartAddress2", &e.start2},
                {"EndAddress2", &e.end2}};
            for (const auto& field : fields)
                if (*field.second) entry.put(std::string("MemArea.") + field.first, **field.second);
            // add_child appends, so the entries stay side by side under the same name; put_child
            // would replace the one before.
            list.add_child("Entry", entry);
        }
    }
    ptree logbook;
    logbook.put_child("kfl.DeviceLogBook.Summary", summary);
    BKFL::KflParser parser = codecOver(descriptors);
    const std::size_t size = parser.encode(logbook, std::string(), 0);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

bool SimMoaLogbook::pathGet(const NspMessage& request, const Bytes& descriptors,
                            std::size_t portion, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mActive || request.data.size() < kQueryHeader) return false;
    // The length is cut to the bytes that came: 20 bytes of data claiming 50 give 12. The size
    // check above keeps the subtraction from wrapping.
    const std::size_t length =
        std::min<std::size_t>(get16(request.data, 6), request.data.size() - kQueryHeader);
    std::ostringstream query;
    try {
        codecOver(descriptors).decodeToKfl(request.data.data() + kQueryHeader, length, query);
    } catch (const std::exception&) {
        return false;
    }
    if (query.str().find("DeviceLogBook") == std::string::npos) return false;

    // Encoded again for each request, so the pieces of one answer fit together as long as entries
    // and descriptors stay the same between them.
    const Bytes answer = encoded(descriptors);
    NspMessage reply = SimNspDevice::answerTo(request, request.subId);
    reply.data = pathAnswerPiece(request.data, answer, portion);
    answers.push_back(reply);
    return true;
}

bool SimMoaLogbook::pathSet(const NspMessage& request, const Bytes& descriptors,
                            std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mActive) return false;
    if (request.data.size() > kPathHeader)
        mPendingSet.insert(mPendingSet.end(), request.data.begin() + kPathHeader,
                           request.data.end());
    // A nonzero byte 4 marks the last packet. The value is decoded only then, since a part of it
    // is no complete block.
    if (request.data.size() > 4 && request.data[4] != 0) {
        try {
            const ptree value =
                codecOver(descriptors).decode(mPendingSet.data(), mPendingSet.size());
            if (const auto list = value.get_child_optional("kfl.DeviceLogBook.Summary.Entries"))
                for (const auto& written : *list) {
                    const auto time = written.second.get_optional<std::string>("Time");
                    const auto synced = written.second.get_optional<bool>("IsRvkSynced");
                    if (!time || !synced) continue;
                    // The time is the key: entries that share it all change, and an unknown time
                    // changes nothing.
                    for (Entry& e : mEntries)
                        if (e.time == *time) e.synced = *synced;
                }
        } catch (const std::exception&) {
            // A value the codec refuses changes nothing.
        }
        // Cleared after a refused value too, so that the next set does not begin with its bytes.
        mPendingSet.clear();
    }
    answers.push_back(SimNspDevice::answerTo(request, request.subId));
    return true;
}

}  // namespace legacysim
