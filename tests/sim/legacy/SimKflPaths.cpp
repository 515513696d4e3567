/*
 * Keeps a tree of values and answers path requests from it. Queries and sets are decoded with a
 * parser loaded from the watch's descriptors; a query's path selects a subtree to encode, and a
 * set's leaves are merged into the tree. Both handlers return false without adding an answer until
 * a first value has been set directly. One mutex guards the values, the records and the partly
 * received set.
 */
#include "SimKflPaths.h"

#include <algorithm>
#include <exception>

#include "SimBytes.h"
#include "SimNspDevice.h"
#include "kbem/KflParser.h"

namespace legacysim {

namespace {

using boost::property_tree::ptree;

constexpr std::size_t kPathHeader = 6;
constexpr std::size_t kQueryHeader = 8;
constexpr std::size_t kKbemHeader = 8;

BKFL::KflParser codecOver(const Bytes& descriptors) {
    BKFL::KflParser parser;
    parser.decode(descriptors.data(), descriptors.size());
    return parser;
}

// The path a query names: the chain of single children from the root.
std::string queriedPath(const ptree& query) {
    // Nested elements a, b and c give "a.b.c". The walk stops at a leaf or at a node with several
    // children.
    std::string path;
    const ptree* node = &query;
    // An empty query value may come as nil: its attribute is no part of the path.
    while (node->size() == 1 && node->front().first != "<xmlattr>") {
        path += (path.empty() ? "" : ".") + node->front().first;
        node = &node->front().second;
    }
    return path;
}

void takeLeaves(const ptree& tree, const std::string& at, ptree& into) {
    for (const auto& child : tree) {
        const std::string path = at.empty() ? child.first : at + "." + child.first;
        // Only leaves are written, so a set that carries one value of a group leaves its siblings
        // as they were.
        if (child.second.empty())
            into.put(path, child.second.data());
        else
            takeLeaves(child.second, path, into);
    }
}

}  // namespace

void SimKflPaths::set(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> guard(mMutex);
    mValues.put(path, value);
    mActive = true;
}

std::optional<std::string> SimKflPaths::get(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto value = mValues.get_optional<std::string>(path);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

bool SimKflPaths::active() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mActive;
}

std::vector<std::string> SimKflPaths::queries() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mQueries;
}

std::vector<ptree> SimKflPaths::sets() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSets;
}

bool SimKflPaths::pathGet(const NspMessage& request, const Bytes& descriptors, std::size_t portion,
                          std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mActive || request.data.size() < kQueryHeader || descriptors.size() < kKbemHeader)
        return false;
    Bytes answer;
    try {
        BKFL::KflParser parser = codecOver(descriptors);
        // The query starts behind the 8-byte header, and its announced length is clipped to the
        // bytes that came.
        const std::size_t length =
            std::min<std::size_t>(get16(request.data, 6), request.data.size() - kQueryHeader);
        const std::string path =
            queriedPath(parser.decode(request.data.data() + kQueryHeader, length));
        // Continuations of an answer chain ask again with the same query.
        if (get32(request.data, 0) == 0) mQueries.push_back(path);
        ptree value;
        // The subtree is put back under its full path, so the encoded answer has the same nesting
        // as the query.
        if (const auto held = mValues.get_child_optional(path)) value.put_child(path, *held);
        // Zero stands for nothing held at the path; the answer is then just the first 8 bytes of
        // the descriptors, a header without values.
        const std::size_t size = value.empty() ? 0 : parser.encode(value, std::string(), 0);
        if (size > 0)
            answer.assign(parser.data().begin(), parser.data().begin() + size);
        else
            answer.assign(descriptors.begin(), descriptors.begin() + kKbemHeader);
    } catch (const std::exception&) {
        return false;
    }
    NspMessage reply = SimNspDevice::answerTo(request, request.subId);
    // The full answer is encoded anew for each request and only a piece of it sent, so no state is
    // kept between the requests of a chain.
    reply.data = pathAnswerPiece(request.data, answer, portion);
    answers.push_back(reply);
    return true;
}

bool SimKflPaths::pathSet(const NspMessage& request, const Bytes& descriptors,
                          std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mActive) return false;
    // Parts of a set are joined without their 6-byte headers: parts of 30 and 20 bytes leave 24 +
    // 14 = 38 to decode.
    if (request.data.size() > kPathHeader)
        mPendingSet.insert(mPendingSet.end(), request.data.begin() + kPathHeader,
                           request.data.end());
    // A nonzero byte 4 marks the last part; until then the data is only collected.
    if (request.data.size() > 4 && request.data[4] != 0) {
        try {
            const ptree value =
                codecOver(descriptors).decode(mPendingSet.data(), mPendingSet.size());
            mSets.push_back(value);
            takeLeaves(value, "", mValues);
        } catch (const std::exception&) {
            // A value the codec refuses changes nothing.
        }
        // Cleared after a refused value as well, or its bytes would be put in front of the next
        // set.
        mPendingSet.clear();
    }
    // Each part is acknowledged, even the last one of a set the codec refused.
    answers.push_back(SimNspDevice::answerTo(request, request.subId));
    return true;
}

}  // namespace legacysim
