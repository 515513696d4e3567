#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <filesystem>

#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's sport modes (SimSportMode.json), kept in the folder "sportmode" under the
// simulator's working directory so that tests set them up and read them back as files:
//   list        one line per group: "<group id> <activity id> <mode ids, comma separated>
//               <name>" (the name is the rest of the line and may be empty);
//   size        the list size to report instead of the line count (optional);
//   timestamps-<Set>  one line per item: "<id> <timestamp>" (missing: an empty list);
//   data-<Set>-<id>   the item's KBEM bytes;
//   lobby       written with the bytes of each lobby upload;
//   activation  the timestamp an activation answers (1234 when missing);
//   added       the "<id> <timestamp>" lines a factory group add answers;
//   status      lines "<request> <code>": the request (as logged, without its parameters)
//               answers that code instead.
// Each request is appended to the file "requests" as one line, "GET <path> <parameters>".
class SimSportMode final : public SimPathProvider {
public:
    static constexpr std::uint32_t kPartSize = 448;

    explicit SimSportMode(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onPutStream(Request& request, const Value& stream) override;

private:
    enum Resource : std::size_t {
        SIZE,
        TIMESTAMPS,
        DATA_ITEM,
        GROUP_ID,
        ACTIVITY_ID,
        NAME,
        MODE_IDS,
        LOBBY,
        ADD,
        REMOVE,
        RESOURCE_COUNT,
    };
    struct Group {
        std::int32_t id = 0;
        std::uint32_t activityId = 0;
        std::vector<std::int32_t> modes;
        std::string name;
    };

    std::string read(const std::string& name, bool& found) const;
    void log(const std::string& line) const;
    // The status the test set for the request; 0 for none.
    int forcedStatus(const std::string& request) const;
    std::vector<Group> groups() const;
    void answerRecord(Request& request, Resource resource);
    void answerTimestamps(Request& request, const std::string& set);
    void answerData(Request& request, const ParameterList& parameters);
    void answerTimestampList(Request& request, Resource resource, const std::string& file);
    // Appends a part of the lobby upload; the file is written when the last part is in.
    void takeLobbyPart(Request& request, const Value& part);

    std::filesystem::path mFolder;
    services::RecordFields mFields;
    std::vector<std::int64_t> mNumbers;
    std::vector<std::uint8_t> mPart;
    std::vector<std::uint8_t> mLobby;
    bool mLobbyPending = false;
    std::string mText;
    std::int32_t mAnswer32 = 0;
    std::uint32_t mAnswerU32 = 0;
};

}  // namespace lattice::peer
