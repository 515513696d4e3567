/*
 * Fills two name-to-id tables in the constructor and answers lookups in both directions from them.
 * Names are the map keys, so a search by name is direct, while a search by id walks the table in
 * byte order of the names. Both directions fall back to a default instead of reporting an unknown
 * input.
 */
#include "legacy/model/base/SportType.h"

namespace Sports {

namespace {

// Where several names share an id, the one that sorts first wins. The table must not be empty,
// since the fallback reads its first entry; the constructor fills both tables.
const std::string& firstNameOf(const std::map<std::string, int>& table, int id) {
    for (const auto& entry : table)
        if (entry.second == id) return entry.first;
    return table.begin()->first;
}

int idOf(const std::map<std::string, int>& table, const std::string& name, int fallback) {
    const auto found = table.find(name);
    return found == table.end() ? fallback : found->second;
}

}  // namespace

SportType::SportType() {
    // Ids without a sport keep a placeholder name so that every id from 1 to 99 has one.
    for (int id = 1; id <= 99; ++id) mActivities["UNDEFINED" + std::to_string(id)] = id;
    // The ids 7, 32, 41 to 50, 53 to 60, 77 and 84 to 99 are absent here and so keep their
    // placeholders after the loop below.
    static const std::pair<const char*, int> kNamed[] = {
        {"Not Specified Sport", 1},
        {"Multisport", 2},
        {"Run", 3},
        {"Cycling", 4},
        {"Mountain Biking", 5},
        {"Swimming", 6},
        {"Skating", 8},
        {"Aerobics", 9},
        {"Yoga Pilates", 10},
        {"Trekking", 11},
        {"Walking", 12},
        {"Sailing", 13},
        {"Kayaking", 14},
        {"Rowing", 15},
        {"Climbing", 16},
        {"Indoor Cycling", 17},
        {"Circuit Training", 18},
        {"Triathlon", 19},
        {"Alpine Skiing", 20},
        {"Snowboarding", 21},
        {"Crosscountry Skiing", 22},
        {"Weight Training", 23},
        {"Basketball", 24},
        {"Soccer", 25},
        {"Ice Hockey", 26},
        {"Volleyball", 27},
        {"Football", 28},
        {"Softball", 29},
        {"Cheerleading", 30},
        {"Baseball", 31},
        {"Tennis", 33},
        {"Badminton", 34},
        {"Table Tennis", 35},
        {"Racquet Ball", 36},
        {"Squash", 37},
        {"Combat Sport", 38},
        {"Boxing", 39},
        {"Floorball", 40},
        {"Scuba Diving", 51},
        {"Free Diving", 52},
        {"Adventure Racing", 61},
        {"Bowling", 62},
        {"Cricket", 63},
        {"Crosstrainer", 64},
        {"Dancing", 65},
        {"Golf", 66},
        {"Gymnastics", 67},
        {"Handball", 68},
        {"Horseback Riding", 69},
        {"Ice Skating", 70},
        {"Indoor Rowing", 71},
        {"Canoeing", 72},
        {"Motorsports", 73},
        {"Mountaineering", 74},
        {"Orienteering", 75},
        {"Rugby", 76},
        {"Ski Touring", 78},
        {"Stretching", 79},
        {"Telemark Skiing", 80},
        {"Track And Field", 81},
        {"Trail Running", 82},
        {"Openwater Swimming", 83},
    };
    for (const auto& named : kNamed) {
        // Without the erase, an id would have two names and the first in order would win:
        // "UNDEFINED27" sorts before "Volleyball", so id 27 would give the placeholder.
        mActivities.erase("UNDEFINED" + std::to_string(named.second));
        mActivities[named.first] = named.second;
    }
    // These three keep their placeholder beside the sport name.
    mActivities["Hiking"] = 96;
    // Both "Fishing" and "UNDEFINED97" lead to 97, while the way back from 97 gives "Fishing".
    mActivities["Fishing"] = 97;
    mActivities["Hunting"] = 98;

    mSwimmingStyles = {{"Other", 0},        {"Butterfly", 1}, {"Backstroke", 2},
                       {"Breaststroke", 3}, {"Freestyle", 4}, {"Drill", 5}};
}

int SportType::getActivityIdByStr(const std::string& name) const {
    return idOf(mActivities, name, 1);
}

// The reference points into this object's table and is valid only as long as the object lives, so
// don't keep one taken from a temporary. The ids 0 and 100 give "Adventure Racing", which reads
// back as 61.
const std::string& SportType::getActivityStrById(int id) const {
    return firstNameOf(mActivities, id);
}

int SportType::getSwimmingIdByStr(const std::string& name) const {
    return idOf(mSwimmingStyles, name, 1);
}

// The reference has the same lifetime limit as the one from getActivityStrById.
const std::string& SportType::getSwimmingStrById(int id) const {
    return firstNameOf(mSwimmingStyles, id);
}

}  // namespace Sports
