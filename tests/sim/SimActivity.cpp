/*
 * Answers GET requests for the settings and the trend from small text files in one folder. Each
 * request is written to a log, its file is read again, and the text becomes a bool, a number, a
 * string or a record. Only the trend keeps a position between requests: the text last seen and the
 * next line to serve. Answer values sit in members, because the Value objects are built from their
 * addresses.
 */
#include "SimActivity.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// The order matches the Resource enum, since a resource number indexes this table, the ids and,
// for the four settings, kSettingFiles.
constexpr const char* kPaths[] = {
    "/Settings/General/AutomaticTimeZoneSync",
    "/Settings/General/TimeZoneInfo",
    "/Settings/User/Time/LocalTime/Offset",
    "/Settings/User/Time/LocalTime/TimeZone",
    "/Activity/TrendData",
};

// The files of the settings, in the order of the resources.
constexpr const char* kSettingFiles[] = {"AutomaticTimeZoneSync", "TimeZoneInfo", "Offset",
                                         "TimeZone"};

// The keys of a trend entry in the order of its type's properties.
constexpr const char* kEntryKeys[] = {"timestamp", "steps",  "energy", "hr",
                                      "hrMin",     "hrMax", "spo2",   "altitude"};

// Returns false only when the file cannot be opened; an empty file reads as empty text. Trailing
// line ends and spaces are cut, so a file written with a final newline still compares equal to
// "1".
bool readText(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return true;
}

}  // namespace

SimActivity::SimActivity(fs::path folder)
    : SimPathProvider("simactivity", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

void SimActivity::log(const std::string& line) const {
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the request is answered.
    std::ofstream(mFolder / "requests", std::ios::app) << line << "\n";
}

// The status comes first, then entries separated by white space, so an entry itself cannot contain
// a space. "200 steps=5,hr=60 steps=7" gives status 200 and two entries: the first has steps and
// hr, the second only steps. On false the page may be partly filled.
bool SimActivity::parsePage(const std::string& line, Page& page) {
    page = Page();
    std::istringstream in(line);
    if (!(in >> page.status)) {
        return false;
    }
    for (std::string item; in >> item;) {
        Entry entry;
        std::istringstream fields(item);
        for (std::string field; std::getline(fields, field, ',');) {
            const auto equals = field.find('=');
            if (equals == std::string::npos) {
                return false;
            }
            const std::string key = field.substr(0, equals);
            const std::string value = field.substr(equals + 1);
            char* end = nullptr;
            const long long number = std::strtoll(value.c_str(), &end, 10);
            // Text left over after the digits, as in "5x", rejects the whole line; the empty value
            // needs its own test because strtoll stops at the terminator there too.
            if (value.empty() || *end != '\0') {
                return false;
            }
            bool known = false;
            for (std::size_t i = 0; i < 8; ++i) {
                if (key == kEntryKeys[i]) {
                    entry.has[i] = true;
                    entry.value[i] = number;
                    known = true;
                }
            }
            if (!known) {
                return false;
            }
        }
        page.entries.push_back(entry);
    }
    return page.entries.size() <= kMaxEntriesPerPage;
}

void SimActivity::onGetRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    if (resource < 0) {
        returnResult(request, kNotImplemented);
        return;
    }
    if (resource == TREND) {
        answerTrend(request, parameters);
        return;
    }
    // Logged before the file is read, so a request for a missing setting shows up as well.
    log(std::string("GET ") + kPaths[resource]);
    std::string text;
    if (!readText(mFolder / kSettingFiles[resource], text)) {
        returnResult(request, kNotFound);
        return;
    }
    switch (resource) {
        case AUTO_SYNC:
            // Exactly "1" means true; any other content, an empty file included, answers false.
            mAnswerBool = text == "1";
            returnResultInternal(request, kOk, Value(BOOL, Value::kLocalFlags, 0, &mAnswerBool));
            return;
        case ZONE_INFO:
            mText = text;
            mFields.clear();
            mFields.property(mText.c_str());
            answerRecord(request, ZONE_INFO, kOk);
            return;
        case OFFSET:
            // Lenient, unlike the trend's numbers: "120 min" reads as 120, and text without
            // leading digits as 0.
            mAnswer16 = static_cast<std::int16_t>(std::strtol(text.c_str(), nullptr, 10));
            returnResultInternal(request, kOk, Value(INT16, Value::kLocalFlags, 0, &mAnswer16));
            return;
        case ZONE_ID:
            mText = text;
            returnResultInternal(request, kOk,
                                 Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

// Serves the next line of the trend file. The timestamp parameter is only logged; it does not
// select or filter entries.
void SimActivity::answerTrend(Request& request, const ParameterList& parameters) {
    const Value* start = givenParameter(parameters, 0);
    std::string line = "GET /Activity/TrendData";
    if (start != nullptr) {
        line += " timestamp=" + std::to_string(start->castTo<std::int64_t>());
    }
    log(line);
    std::string text;
    if (!readText(mFolder / "trend", text)) {
        returnResult(request, kNotFound);
        return;
    }
    // Writing the same text again does not rewind. The comparison runs on trimmed text, so an
    // added final newline does not either.
    if (text != mTrend) {
        mTrend = text;
        mNextLine = 0;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);) {
        if (each.find_first_not_of(" \t\r") != std::string::npos) {
            lines.push_back(each);
        }
    }
    Page page;
    if (lines.empty() ||
        !parsePage(lines[mNextLine < lines.size() ? mNextLine : lines.size() - 1], page)) {
        returnResult(request, kInternalError);
        return;
    }
    // Reached only for a line that parsed, so a malformed one keeps answering kInternalError until
    // the file's text changes.
    ++mNextLine;
    // Any other status is answered bare, without a record, which lets a script line play a
    // failure; entries on it are dropped.
    if (page.status != kOk && page.status != kAccepted) {
        returnResult(request, static_cast<Result>(page.status));
        return;
    }
    mFields.clear();
    // The entry count goes in ahead of the entries. Each entry then fills eight positions in
    // kEntryKeys order, with an absent mark for a missing key so that later fields keep their
    // places.
    mFields.present().number(static_cast<std::int64_t>(page.entries.size()));
    for (const Entry& entry : page.entries) {
        for (std::size_t i = 0; i < 8; ++i) {
            if (entry.has[i]) {
                mFields.property(entry.value[i]);
            } else {
                mFields.present(false);
            }
        }
    }
    answerRecord(request, TREND, static_cast<Result>(page.status));
}

// The caller fills mFields first, in the order of the type's properties, as the structure reads
// the fields through that accessor.
void SimActivity::answerRecord(Request& request, Resource resource, Result status) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[resource], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, status, Value(structure));
}

}  // namespace lattice::peer
