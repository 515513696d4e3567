/*
 * Plays the watch's activity list and sport mode settings for tests, from files in mFolder that
 * are read again on every request. Both request handlers first rebuild the request's path, log it
 * and look for a forced status, and only then work out the real answer. Lists are laid out in
 * mFields and answered as structures typed by the metadata, while item data goes out in parts by
 * offset. The lobby upload comes in as parts gathered in mLobby, with mLobbyPending telling
 * onPutStream whether an upload is already under way.
 */
#include "SimSportMode.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace {

// In the order of Resource. onGetRequest relies on it further: the entries from CustomModeGroupId
// to CustomModeIds are those with a list index in their path, and it finds them by comparing with
// GROUP_ID.
constexpr const char* kPaths[] = {
    "/Settings/ActivityList/Size",
    "/Settings/ActivityList/Timestamps",
    "/Settings/ActivityList/Data/0",
    "/Settings/ActivityList/0/CustomModeGroupId",
    "/Settings/ActivityList/0/ActivityId",
    "/Settings/ActivityList/0/Name",
    "/Settings/ActivityList/0/CustomModeIds",
    "/Settings/ActivityList/Data",
    "/Settings/Activity/Add",
    "/Settings/Activity/Remove",
};

// The last path segment of the first seven resources, by the same index; it is used to put a
// request's path together again for the log and the status file.
constexpr const char* kNames[] = {"Size",       "Timestamps", "Data",         "CustomModeGroupId",
                                  "ActivityId", "Name",       "CustomModeIds"};

}  // namespace

SimSportMode::SimSportMode(std::filesystem::path folder)
    : SimPathProvider("simsportmode", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

std::string SimSportMode::read(const std::string& name, bool& found) const {
    std::ifstream in((mFolder / name).string(), std::ios::binary);
    // Taken before the stream is read, so it says whether the file could be opened. An empty file
    // is found, a missing one is not, and both give an empty string.
    found = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SimSportMode::log(const std::string& line) const {
    std::ofstream((mFolder / "requests").string(), std::ios::app) << line << "\n";
}

int SimSportMode::forcedStatus(const std::string& request) const {
    bool found = false;
    std::istringstream lines(read("status", found));
    for (std::string line; std::getline(lines, line);) {
        // Split at the last blank, because the request has one of its own: "PUT
        // /Settings/Activity/Add 409" gives the request "PUT /Settings/Activity/Add" and the
        // status 409. The first line that matches wins, and 0 means that no status is forced.
        const auto blank = line.rfind(' ');
        if (blank != std::string::npos && line.substr(0, blank) == request) {
            return std::atoi(line.c_str() + blank + 1);
        }
    }
    return 0;
}

std::vector<SimSportMode::Group> SimSportMode::groups() const {
    std::vector<Group> list;
    bool found = false;
    std::istringstream lines(read("list", found));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        Group group;
        std::string modes;
        // A line reads "<id> <activity id> <modes> <name>": "3 17 101,102 Trail Run" gives id 3,
        // activity 17, modes 101 and 102 and the name "Trail Run". A line without the first three
        // fields is skipped and takes up no list index.
        if (!(in >> group.id >> group.activityId >> modes)) continue;
        std::istringstream ids(modes);
        for (std::string id; std::getline(ids, id, ',');) {
            // "-" stands for a group without modes; the field cannot just be left out, as the
            // first word of the name would then be read as the modes.
            if (!id.empty() && id != "-") group.modes.push_back(std::stoi(id));
        }
        // The rest of the line, so a name may hold blanks. The blank that separates it from the
        // modes is still in front and is taken off below.
        std::getline(in, group.name);
        if (!group.name.empty() && group.name[0] == ' ') group.name.erase(0, 1);
        list.push_back(std::move(group));
    }
    return list;
}

void SimSportMode::onGetRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    if (resource < 0) {
        returnResult(request, kNotImplemented);
        return;
    }
    // Path parameters come first: the list index or the item id.
    std::string path = "/Settings/ActivityList/";
    const Value* first = givenParameter(parameters, 0);
    const std::int32_t index = first != nullptr ? first->castTo<std::int32_t>() : -1;
    // Index 2 of GROUP_ID gives "/Settings/ActivityList/2/CustomModeGroupId", id 5 of DATA_ITEM
    // gives "/Settings/ActivityList/Data/5", and SIZE gives "/Settings/ActivityList/Size". Without
    // a parameter the index is -1.
    if (resource >= static_cast<int>(GROUP_ID)) {
        path += std::to_string(index) + "/";
    } else if (resource == DATA_ITEM) {
        path += "Data/";
    }
    path += resource == DATA_ITEM ? std::to_string(index) : kNames[resource];
    std::string line = "GET " + path;
    // For an item the id comes first and the set second. For a resource with a list index,
    // parameter 0 is that number and not a text, so no set is logged.
    const char* set = textParameter(parameters, resource == DATA_ITEM ? 1 : 0);
    if (set != nullptr) line += std::string(" Set=") + set;
    if (resource == DATA_ITEM) {
        const Value* offset = givenParameter(parameters, 2);
        line +=
            " Offset=" + std::to_string(offset != nullptr ? offset->castTo<std::uint32_t>() : 0);
    }
    log(line);
    // Looked up by method and path alone, without Set or Offset, so one line in the status file
    // covers all parts of an item. It comes before the index check, so a status can also be forced
    // for an index the list does not have.
    if (const int status = forcedStatus("GET " + path)) {
        returnResult(request, static_cast<Result>(status));
        return;
    }

    const std::vector<Group> list = groups();
    // The switch below uses index unchecked for these resources. The test for a negative value has
    // to come first, since -1 turned into a size_t would be a huge number.
    if (resource >= static_cast<int>(GROUP_ID) &&
        (index < 0 || static_cast<std::size_t>(index) >= list.size())) {
        returnResult(request, kNotFound);
        return;
    }
    switch (resource) {
        case SIZE: {
            bool found = false;
            const std::string size = read("size", found);
            // A size file overrides the count, so a test can have the watch report a size that
            // differs from its list.
            mAnswerU32 = found ? static_cast<std::uint32_t>(std::stoul(size))
                               : static_cast<std::uint32_t>(list.size());
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswerU32));
            return;
        }
        case TIMESTAMPS:
            answerTimestamps(request, set != nullptr ? set : "");
            return;
        case DATA_ITEM:
            answerData(request, parameters);
            return;
        case GROUP_ID:
            mAnswer32 = list[static_cast<std::size_t>(index)].id;
            returnResultInternal(request, kOk, Value(INT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        case ACTIVITY_ID:
            mAnswerU32 = list[static_cast<std::size_t>(index)].activityId;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswerU32));
            return;
        case NAME:
            mText = list[static_cast<std::size_t>(index)].name;
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        case MODE_IDS: {
            const Group& group = list[static_cast<std::size_t>(index)];
            mFields.clear();
            // The count goes ahead of the elements: modes 101 and 102 are laid out as present, 2,
            // 101, 102.
            mFields.present().number(static_cast<std::int64_t>(group.modes.size()));
            for (const std::int32_t mode : group.modes) mFields.number(mode);
            answerRecord(request, MODE_IDS);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimSportMode::answerRecord(Request& request, Resource resource) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    // The type is that of the resource's 200 answer to a GET, so this serves GET answers only, and
    // mFields must already be filled in the order that type asks for.
    if (!answerType(mIds[resource], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

void SimSportMode::answerTimestamps(Request& request, const std::string& set) {
    answerTimestampList(request, TIMESTAMPS, "timestamps-" + set);
}

void SimSportMode::answerTimestampList(Request& request, Resource resource,
                                       const std::string& file) {
    bool found = false;
    std::istringstream lines(read(file, found));
    // Gathered before anything is laid out, because the count precedes the entries and must leave
    // out lines that do not hold two numbers. A missing file gives a list of zero entries, not an
    // error.
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::int32_t id = 0;
        std::int32_t timestamp = 0;
        if (in >> id >> timestamp) entries.emplace_back(id, timestamp);
    }
    mFields.clear();
    mFields.present().number(static_cast<std::int64_t>(entries.size()));
    for (const auto& entry : entries) {
        mFields.property(entry.first).property(entry.second);
    }
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    // Timestamps answer a GET and ADD answers a PUT; with the wrong operation the type would be
    // looked up among the other one's responses. A further caller with a PUT resource fits as it
    // is, one with a GET resource needs this choice extended.
    if (!answerType(mIds[resource], resource == TIMESTAMPS ? REQUEST_GET : REQUEST_PUT, map,
                    typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

void SimSportMode::answerData(Request& request, const ParameterList& parameters) {
    const Value* idValue = givenParameter(parameters, 0);
    const char* set = textParameter(parameters, 1);
    const Value* offsetValue = givenParameter(parameters, 2);
    const std::uint64_t offset = offsetValue != nullptr ? offsetValue->castTo<std::uint32_t>() : 0;
    if (idValue == nullptr || set == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    bool found = false;
    const std::string data = read(
        std::string("data-") + set + "-" + std::to_string(idValue->castTo<std::int32_t>()), found);
    if (!found) {
        returnResult(request, kNotFound);
        return;
    }
    // Must come before the subtraction below, which is unsigned and would wrap. An offset equal to
    // the size passes and is answered with an empty last part.
    if (offset > data.size()) {
        returnResult(request, kNotSatisfiable);
        return;
    }
    // With kPartSize + 10 bytes of data, offset 0 gives kPartSize bytes and kContinue, and offset
    // kPartSize gives the last 10 bytes and kOk.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPartSize, data.size() - offset));
    // The part is built in a member as one block, room for the ByteStream header and then the
    // bytes, because the answer points at it.
    mPart.assign(ByteStream::kHeaderSize + count, 0);
    std::memcpy(mPart.data() + ByteStream::kHeaderSize, data.data() + offset, count);
    ByteStream::init(mPart.data(), count);
    returnResultInternal(request, offset + count < data.size() ? kContinue : kOk,
                         Value(LIST_OF_BYTES, Value::kLocalFlags, 0, mPart.data()));
}

void SimSportMode::onPutRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    const Value* first = givenParameter(parameters, 0);
    std::string path;
    std::string line;
    // This first switch only names the request and turns away resources that take no PUT, which
    // therefore never reach the log. The second one below answers it.
    switch (resource) {
        case LOBBY:
            path = "/Settings/ActivityList/Data";
            line = "PUT " + path;
            break;
        case DATA_ITEM: {
            path = "/Settings/ActivityList/Data/" +
                   std::to_string(first != nullptr ? first->castTo<std::int32_t>() : 0);
            const char* set = textParameter(parameters, 1);
            line = "PUT " + path + " Set=" + (set != nullptr ? set : "");
            break;
        }
        case ADD:
        case REMOVE:
            path = resource == ADD ? "/Settings/Activity/Add" : "/Settings/Activity/Remove";
            line = "PUT " + path + " CustomModeGroupID=" +
                   std::to_string(first != nullptr ? first->castTo<std::int32_t>() : 0);
            break;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
    log(line);
    if (const int status = forcedStatus("PUT " + path)) {
        // Ends an upload that was under way, so that a later stream part is treated as the start
        // of a new one.
        mLobbyPending = false;
        returnResult(request, static_cast<Result>(status));
        return;
    }
    switch (resource) {
        case LOBBY:
            mLobby.clear();
            if (first == nullptr) {
                // The bytes follow as parts of a stream, each asked for with 100.
                mLobbyPending = true;
                returnResult(request, kContinue);
                return;
            }
            takeLobbyPart(request, *first);
            return;
        case DATA_ITEM: {
            bool found = false;
            const std::string text = read("activation", found);
            // The activation file holds the number to answer; without one it is 1234.
            mAnswer32 = found ? std::stoi(text) : 1234;
            returnResultInternal(request, kOk, Value(INT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        }
        case ADD:
            answerTimestampList(request, ADD, "added");
            return;
        default:
            returnResult(request, kOk);
            return;
    }
}

void SimSportMode::onPutStream(Request& request, const Value& stream) {
    if (which(request) != LOBBY) {
        returnResult(request, kNotImplemented);
        return;
    }
    // The stream has come without a PUT that opened it, so the log line and the forced status,
    // otherwise handled in onPutRequest, are made up for here. Later parts find mLobbyPending set
    // and skip this, which keeps it to one log line an upload.
    if (!mLobbyPending) {
        log("PUT /Settings/ActivityList/Data");
        if (const int status = forcedStatus("PUT /Settings/ActivityList/Data")) {
            returnResult(request, static_cast<Result>(status));
            return;
        }
        mLobby.clear();
        mLobbyPending = true;
    }
    takeLobbyPart(request, stream);
}

void SimSportMode::takeLobbyPart(Request& request, const Value& part) {
    const auto* stream = static_cast<const ByteStream*>(part.getData());
    if (part.getType() != LIST_OF_BYTES || stream == nullptr) {
        mLobbyPending = false;
        returnResult(request, kBadRequest);
        return;
    }
    // A prepared chunk brings its own length, and its position is taken as the end of the chunk
    // within the whole; without one the value holds all the bytes. For 250 bytes in chunks of 100,
    // the ends 100 and 200 ask for more and 250 completes the upload.
    const std::uint32_t count =
        stream->isChunkPrepared() ? stream->getChunkLength() : stream->getTotalLength();
    const std::uint32_t end = stream->isChunkPrepared() ? stream->getPosition() : count;
    mLobby.insert(mLobby.end(), stream->getData(), stream->getData() + count);
    if (end < stream->getTotalLength()) {
        mLobbyPending = true;
        returnResult(request, kContinue);
        return;
    }
    mLobbyPending = false;
    // The temporary stream closes at the end of this statement, so by the time the "lobby" line is
    // in the log the file is written, and a test may wait for that line and then read it.
    std::ofstream((mFolder / "lobby").string(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(mLobby.data()),
               static_cast<std::streamsize>(mLobby.size()));
    log("lobby " + std::to_string(mLobby.size()) + " bytes");
    returnResult(request, kOk);
}

}  // namespace lattice::peer
