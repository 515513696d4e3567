/*
 * Answers version queries from one compiled-in text, normalised afresh on demand. getVersionString
 * does the parsing and, as a side effect, stores what trails the numbers; the numeric getters go
 * through it and pick one dotted piece. getRevision only reads that stored text, so it is empty
 * until a version query has run.
 */
#include "core/common/Version.h"

#include "core/common/VersionString.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace {

const char kVersion[] = "2.72.3";
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;
constexpr int kBuildNumber = 0;

// Every version query rewrites the revision, possibly from several threads at once.
std::mutex& revisionMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& kRevision() {
    static std::string revision;
    return revision;
}

// Each call parses the text again and so also rewrites the revision. With "2.72.3", index 1 gives
// 72.
uint16_t versionPiece(size_t index) {
    const std::string version = Vellum::getVersionString();
    std::vector<std::string> pieces;
    boost::split(pieces, version, boost::is_any_of("."), boost::token_compress_on);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    if (index >= pieces.size())
        throw boost::bad_lexical_cast(typeid(std::string), typeid(uint16_t));
    return boost::lexical_cast<uint16_t>(pieces[index]);
}

}  // namespace

namespace Vellum {

std::string getVersionString() {
    std::string revision;
    std::string version = Util::rescueVellumVersionString(kVersion, revision);
    // Parsing works on locals, so the lock covers just the write to the shared string.
    std::lock_guard<std::mutex> lock(revisionMutex());
    kRevision() = revision;
    return version;
}

std::string getBuildDate() { return std::string(kBuildDate) + " " + kBuildTime; }

std::string getRevision() {
    std::lock_guard<std::mutex> lock(revisionMutex());
    return kRevision();
}

int getBuildNumber() { return kBuildNumber; }

// The narrowing loses nothing: normalising has already reduced major and minor modulo 256.
uint8_t getVersionMajor() { return static_cast<uint8_t>(versionPiece(0)); }

uint8_t getVersionMinor() { return static_cast<uint8_t>(versionPiece(1)); }

uint16_t getVersionPatch() { return versionPiece(2); }

}  // namespace Vellum
