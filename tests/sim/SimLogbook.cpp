/*
 * Answers logbook requests from plain files that a test edits, and writes flags and the uploaded
 * header back to the same folder. A GET is sorted by its position in the path table and goes to
 * the entries pages, the byte streams or the flags; those branches log first, so a request that
 * ends in an error still appears in the requests file. A header upload spans several calls:
 * onPutRequest empties mHeader, then onPutStream gathers the parts and writes the file once the
 * last one is in. The answer buffers are members that the next request of the same kind
 * overwrites.
 */
#include "SimLogbook.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "SimMetadata.h"
#include "SimResources.h"
#include "SimStreamParts.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// In the order of the resources; a path parameter is looked up with any value.
constexpr const char* kPaths[] = {
    "/Logbook/Entries",
    "/Mem/Logbook/Entries",
    "/Logbook/Header",
    "/Logbook/byId/0/Data",
    "/Logbook/byId/0/Summary",
    "/Logbook/byId/0/Descriptors",
    "/Logbook/byId/0/Flags",
    "/Mem/Logbook/byId/0/Data",
    "/Mem/Logbook/byId/0/Summary",
    "/Mem/Logbook/byId/0/Descriptors",
};

// What an entry carries besides its id, so that a test sees members passed on.
constexpr std::uint32_t kModificationTimeBase = 1600000000;

// Fails only when the file cannot be opened. An empty file still gives true with empty text:
// streaming an empty buffer marks just the output stream as failed, and that state is not looked
// at. Binary mode keeps the bytes as they are on disk.
bool readText(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

// Base 0 lets the prefix choose the radix: "16" and "0x10" both read as 16, while "010" reads as
// 8. Text after the number, such as a newline, is ignored; text without a leading number gives
// false.
bool readNumber(const fs::path& path, std::uint64_t& value) {
    std::string text;
    if (!readText(path, text)) {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    return end != text.c_str();
}

}  // namespace

SimLogbook::SimLogbook(fs::path folder)
    : SimPathProvider("simlogbook", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

// The stream is a temporary, so the file is flushed and closed at the end of the statement and the
// line is there before the answer is sent. Append mode keeps the earlier requests.
void SimLogbook::log(const std::string& line) const {
    std::ofstream(mFolder / "requests", std::ios::app) << line << "\n";
}

// A line "100 1,2,3" becomes status 100 with three ids, and "404" alone becomes a page without
// ids, because the second extraction leaves the id text empty. Ids end at the first blank, so the
// list must hold no spaces. True promises at least one page, which choosePage relies on.
bool SimLogbook::parsePages(const std::string& text, std::vector<Page>& pages) {
    pages.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Skipping blank lines, also those holding just a carriage return, keeps an empty line at
        // the end of the file from failing as a page without a status.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        Page page;
        std::istringstream in(line);
        std::string ids;
        if (!(in >> page.status)) {
            return false;
        }
        in >> ids;
        std::istringstream list(ids);
        for (std::string id; std::getline(list, id, ',');) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(id.c_str(), &end, 10);
            // strtoul stops at the terminator for an empty text too, so "1,,2" would pass as id 0
            // without the first test; the second refuses ids such as "12x".
            if (id.empty() || *end != '\0') {
                return false;
            }
            page.ids.push_back(static_cast<std::uint32_t>(value));
        }
        pages.push_back(std::move(page));
    }
    return !pages.empty();
}

// Needs a non-empty list, and the reference returned lives only as long as that list. With pages
// starting at 1, 11 and 21, a start after 10 picks the page from 11, after 12 the one from 21, and
// after 25 the last page. Pages without ids never match in the loop, but one can be the answer as
// the last line.
const SimLogbook::Page& SimLogbook::choosePage(const std::vector<Page>& pages,
                                               const std::uint32_t* startAfter) {
    if (startAfter == nullptr) {
        return pages.front();
    }
    for (const Page& page : pages) {
        if (!page.ids.empty() && page.ids.front() > *startAfter) {
            return page;
        }
    }
    return pages.back();
}

void SimLogbook::onGetRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    switch (resource) {
        case ENTRIES:
        case MEM_ENTRIES:
            answerEntries(request, static_cast<Resource>(resource), parameters);
            return;
        case DATA:
        case SUMMARY:
        case DESCRIPTORS:
        case MEM_DATA:
        case MEM_SUMMARY:
        case MEM_DESCRIPTORS:
            answerStream(request, static_cast<Resource>(resource), parameters);
            return;
        case FLAGS: {
            const Value* id = givenParameter(parameters, 0);
            const std::string move =
                id != nullptr ? std::to_string(id->castTo<std::int32_t>()) : "";
            log("GET /Logbook/byId/" + move + "/Flags");
            std::uint64_t flags = 0;
            // The id is tested before the path is used: a missing one leaves move empty, and the
            // path would then name a Flags file in the logbook folder itself.
            if (id == nullptr || !readNumber(mFolder / move / "Flags", flags)) {
                returnResult(request, kNotFound);
                return;
            }
            mAnswer16 = static_cast<std::uint16_t>(flags);
            returnResultInternal(request, kOk, Value(UINT16, Value::kLocalFlags, 0, &mAnswer16));
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimLogbook::answerEntries(Request& request, Resource resource,
                               const ParameterList& parameters) {
    const bool mem = resource == MEM_ENTRIES;
    const Value* after = givenParameter(parameters, 0);
    std::uint32_t startAfter = 0;
    std::string line = mem ? "GET /Mem/Logbook/Entries" : "GET /Logbook/Entries";
    if (after != nullptr) {
        startAfter = after->castTo<std::uint32_t>();
        line += " StartAfterId=" + std::to_string(startAfter);
    }
    log(line);
    std::string text;
    std::vector<Page> pages;
    // A missing file answers differently from one that does not parse or holds no page, so a test
    // can tell an absent logbook from a malformed one.
    if (!readText(mFolder / (mem ? "mem/entries" : "entries"), text)) {
        returnResult(request, kNotFound);
        return;
    }
    if (!parsePages(text, pages)) {
        returnResult(request, kInternalError);
        return;
    }
    const Page& page = choosePage(pages, after != nullptr ? &startAfter : nullptr);
    if (page.status != kContinue && page.status != kOk) {
        returnResult(request, static_cast<Result>(page.status));
        return;
    }
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[resource], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    // The fields are kept between requests and must be emptied first. The count goes in ahead of
    // its entries: ids 3 and 4 give 2, then 3, 1600000003, 4, 1600000004.
    mFields.clear();
    mFields.present().number(static_cast<std::int64_t>(page.ids.size()));
    for (const std::uint32_t id : page.ids) {
        mFields.property(id).property(kModificationTimeBase + id);
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, static_cast<Result>(page.status), Value(structure));
}

// Answers the bytes from the offset to the nearest of file end, part size and break. A file of
// 1000 bytes goes out as 0 to 448, 448 to 896 and 896 to 1000, the last with kOk. With a break at
// 600 the second part ends there, still with kContinue, and the request at 600 fails.
void SimLogbook::answerStream(Request& request, Resource resource,
                              const ParameterList& parameters) {
    const bool mem = resource == MEM_DATA || resource == MEM_SUMMARY || resource == MEM_DESCRIPTORS;
    const char* name = (resource == DATA || resource == MEM_DATA)         ? "Data"
                       : (resource == SUMMARY || resource == MEM_SUMMARY) ? "Summary"
                                                                          : "Descriptors";
    const Value* id = givenParameter(parameters, 0);
    const Value* offsetValue = givenParameter(parameters, 1);
    const std::uint64_t offset = offsetValue != nullptr ? offsetValue->castTo<std::uint32_t>() : 0;
    const std::string move = id != nullptr ? std::to_string(id->castTo<std::int32_t>()) : "";
    log(std::string("GET ") + (mem ? "/Mem" : "") + "/Logbook/byId/" + move + "/" + name +
        " offset=" + std::to_string(offset));
    const fs::path folder = mem ? mFolder / "mem" / move : mFolder / move;
    const fs::path path = folder / name;
    std::error_code error;
    if (id == nullptr || !fs::is_regular_file(path, error)) {
        returnResult(request, kNotFound);
        return;
    }
    std::uint64_t size = fs::file_size(path, error);
    std::uint64_t breakAt = 0;
    const bool breaks = readNumber(folder / (std::string(name) + ".break"), breakAt);
    // The error tested here is that of file_size, which resets it on success. An offset equal to
    // the size is accepted and gives an empty last part.
    if (error || offset > size) {
        returnResult(request, error ? kNotFound : kNotSatisfiable);
        return;
    }
    // Must come before the end is worked out: a break below the offset would put the end before
    // the start, and the unsigned count would wrap.
    if (breaks && offset >= breakAt) {
        returnResult(request, kInternalError);
        return;
    }
    const std::uint64_t end =
        std::min<std::uint64_t>({size, offset + kPartSize, breaks ? breakAt : size});
    const auto count = static_cast<std::uint32_t>(end - offset);
    mPart.assign(ByteStream::kHeaderSize + count, 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    if (count > 0 &&
        !in.read(reinterpret_cast<char*>(mPart.data() + ByteStream::kHeaderSize), count)) {
        returnResult(request, kInternalError);
        return;
    }
    ByteStream::init(mPart.data(), count);
    returnResultInternal(request, end < size ? kContinue : kOk,
                         Value(LIST_OF_BYTES, Value::kLocalFlags, 0, mPart.data()));
}

void SimLogbook::onPutRequest(Request& request, const ParameterList& parameters) {
    if (which(request) == HEADER) {
        // A stream in parts: its parts follow, each asked for with 100.
        log("PUT /Logbook/Header");
        // Parts of an upload that was never finished would otherwise stay in front of the new
        // ones.
        mHeader.clear();
        returnResult(request, kContinue);
        return;
    }
    if (which(request) != FLAGS) {
        returnResult(request, kNotImplemented);
        return;
    }
    const Value* id = givenParameter(parameters, 0);
    const Value* flags = givenParameter(parameters, 1);
    const std::string move = id != nullptr ? std::to_string(id->castTo<std::int32_t>()) : "";
    log("PUT /Logbook/byId/" + move + "/Flags" +
        (flags != nullptr ? " flags=" + std::to_string(flags->castTo<std::uint16_t>()) : ""));
    std::error_code error;
    // The file has to exist already, so a PUT cannot create a move. This test comes first: an
    // unknown move without flags answers kNotFound, not kBadRequest.
    if (id == nullptr || !fs::is_regular_file(mFolder / move / "Flags", error)) {
        returnResult(request, kNotFound);
        return;
    }
    if (flags == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    std::ofstream(mFolder / move / "Flags", std::ios::trunc) << flags->castTo<std::uint16_t>();
    returnResult(request, kOk);
}

void SimLogbook::onPutStream(Request& request, const Value& stream) {
    const auto* part = static_cast<const ByteStream*>(stream.getData());
    if (which(request) != HEADER || part == nullptr) {
        returnResult(request, kNotImplemented);
        return;
    }
    const Result appended = appendStreamPart(*part, mHeader);
    // Any result but kOk goes straight back and leaves mHeader as it is, so later parts can be
    // added to it; the file is written only on kOk.
    if (appended != kOk) {
        returnResult(request, appended);
        return;
    }
    std::ofstream out(mFolder / "Header", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mHeader.data()),
              static_cast<std::streamsize>(mHeader.size()));
    mHeader.clear();
    // Flushing brings out write errors that buffering would hide, and a file that failed to open
    // fails here as well.
    returnResult(request, out.flush() ? kOk : kInternalError);
}

}  // namespace lattice::peer
