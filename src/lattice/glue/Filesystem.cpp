/*
 * Turns file operations on a device into requests to its file system resources, sent through a
 * SyncClient made for the call, and returns the resulting status. The text calls wrap the byte
 * calls, and writing a file first creates the directories on its path. A listing walks the
 * device's directories breadth first and page by page; since the device's answers decide how far
 * this goes, directories, depth, pages and names are all bounded. The variant with a pattern
 * filters a finished listing. Both replace the caller's list only on success.
 */
#include "lattice/glue/Filesystem.h"

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "lattice/glue/SyncClient.h"
#include "platform/regex/Pattern.h"

#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace KDX {
namespace LT {
namespace {

const char* const kRoot = "/Dev/FileSystem/";

std::string nameBody(const char* key, const std::string& name) {
    return ltjson::Json(ltjson::Json::object{{key, name}}).dump();
}

// dir + "/" + name, without doubling a "/" and without one for the empty directory.
std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The place of dir below base as a prefix of names: empty for base itself.
std::string relativePrefix(const std::string& base, const std::string& dir) {
    if (dir == base) return {};
    // Joining with an empty name closes base with one "/", so that "/ab" does not pass as lying
    // below "/a". For base "/a" and dir "/a/b/c" the result is "b/c/"; a dir outside base gives an
    // empty prefix.
    const std::string below = joined(base, "");
    if (dir.size() <= below.size() || dir.compare(0, below.size(), below) != 0) return {};
    return dir.substr(below.size()) + "/";
}

// Each bound that is passed ends in the same BAD_GATEWAY, so the log line is the only place that
// tells which one it was.
Status tooLarge(const char* what, const std::string& serial, const std::string& path) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "Filesystem::getFileList: %s: listing of \"%s\" passes the bound of %s",
                 serial.c_str(), path.c_str(), what);
    return BAD_GATEWAY;
}

}  // namespace

Filesystem::~Filesystem() = default;

std::string Filesystem::resourcePath(const std::string& serial, const std::string& resource) {
    // For serial "S1" and resource "Stream" this is "/net/S1/Dev/FileSystem/Stream".
    return "/net/" + serial + kRoot + resource;
}

Status Filesystem::readTextFile(const std::string& serial, const std::string& fileName,
                                std::string& text) const {
    std::vector<std::uint8_t> data;
    const Status status = readFile(serial, fileName, data);
    // On any other status the caller's text stays as it was, even if some bytes had already
    // arrived.
    if (status == OK) text.assign(data.begin(), data.end());
    return status;
}

Status Filesystem::writeTextFile(const std::string& serial, const std::string& fileName,
                                 const std::string& text) const {
    return writeFile(serial, fileName, std::vector<std::uint8_t>(text.begin(), text.end()),
                     kTimeoutMs);
}

Status Filesystem::readFile(const std::string& serial, const std::string& fileName,
                            std::vector<std::uint8_t>& data) const {
    // The client counts the caller's bytes into the offset; the device wants the file's.
    const std::size_t held = data.size();
    auto request = [&fileName](std::uint64_t offset) {
        return ltjson::Json(
                   ltjson::Json::object{{"FileName", fileName}, {"offset", ltjson::Json(offset)}})
            .dump();
    };
    SyncClient client(serial);
    return client
        .get(
            resourcePath(serial, "Stream"), request(0), data, kTimeoutMs,
            [&](std::uint32_t reached) {
                // If data held 10 bytes at the start and 110 are reached now, the next request
                // asks for offset 100.
                return request(static_cast<std::uint32_t>(reached - held));
            },
            false)
        .status();
}

Status Filesystem::writeFile(const std::string& serial, const std::string& fileName,
                             std::vector<std::uint8_t> data, unsigned long timeoutMs) const {
    // The answers to these requests are not looked at, so a directory that already exists does not
    // stop the write. What the caller gets is the status of the put.
    createDirectoriesIfNeeded(serial, fileName);
    SyncClient client(serial);
    const std::string body =
        ltjson::Json(ltjson::Json::object{{"FileName", fileName}, {"Data", ""}}).dump();
    return client.put(resourcePath(serial, "Stream"), body, data, timeoutMs).status();
}

// Creates the parents from the top down, as each must exist before its child. "a//b/f.txt" creates
// "a" and then "a/b": the empty segment is skipped, and what follows the last "/" is the file's
// name and is not created. The path is taken by value because the loop eats it up.
void Filesystem::createDirectoriesIfNeeded(const std::string& serial, std::string path) const {
    std::string accumulated;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/')) {
        const std::string segment = path.substr(0, slash);
        path.erase(0, slash + 1);
        if (segment.empty()) continue;
        accumulated += segment;
        createDirectory(serial, accumulated);
        accumulated += "/";
    }
}

Status Filesystem::createDirectory(const std::string& serial, const std::string& path) const {
    return SyncClient(serial)
        .put(resourcePath(serial, "DirectoryCreate"), nameBody("DirectoryName", path), kTimeoutMs)
        .status();
}

Status Filesystem::deleteDirectory(const std::string& serial, const std::string& path) const {
    return SyncClient(serial)
        .put(resourcePath(serial, "DirectoryDelete"), nameBody("DirectoryName", path), kTimeoutMs)
        .status();
}

Status Filesystem::deleteFile(const std::string& serial, const std::string& filePath) const {
    return SyncClient(serial)
        .put(resourcePath(serial, "FileDelete"), nameBody("FileName", filePath), kTimeoutMs)
        .status();
}

Status Filesystem::getFileList(const std::string& serial, const std::string& path,
                               std::vector<std::string>& names, bool recursive) const {
    // Closing slashes are removed so that base compares equal to the first directory and gets an
    // empty prefix; a lone "/" is kept.
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    SyncClient client(serial);
    const std::string resource = resourcePath(serial, "DirectoryList");
    // Each directory waits with its depth below the base.
    std::deque<std::pair<std::string, std::size_t>> queue;
    std::vector<std::string> found;
    std::size_t listed = 0;
    // The base is the first current directory and never enters the queue, but it does count
    // towards the directory bound.
    for (std::pair<std::string, std::size_t> current{base, 0};;) {
        if (++listed > kMaxListingDirectories) return tooLarge("directories", serial, path);
        const std::string relative = relativePrefix(base, current.first);
        for (std::uint32_t page = 0;; ++page) {
            // A device that always has another page would keep the listing going for ever.
            if (page == kMaxListingPages) return BAD_GATEWAY;
            const std::string body =
                ltjson::Json(
                    ltjson::Json::object{{"Path", current.first}, {"Page", ltjson::Json(page)}})
                    .dump();
            const SyncClient::TResponse answer = client.get(resource, body, kTimeoutMs);
            const Status status = answer.status();
            // CONTINUE announces another page and OK marks the last one. Any other status ends the
            // whole listing, and the names gathered so far are dropped.
            if (status != CONTINUE && status != OK) return status;
            std::string error;
            const ltjson::Json listing =
                ltjson::Json::parse(answer.mBody["Content"].string_value(), error);
            if (!error.empty()) return BAD_REQUEST;
            for (const ltjson::Json& dir : listing["dirs"].array_items()) {
                const std::string& name = dir.string_value();
                // Following "." or ".." would lead the walk back to directories it has already
                // seen or out of the base.
                if (recursive && dir.type() == ltjson::Json::STRING && name != "." &&
                    name != "..") {
                    // Children of the base have depth 1. A directory at the greatest depth is
                    // still listed, but a subdirectory in it fails the call, so a cut-off listing
                    // is never taken for a complete one.
                    if (current.second + 1 > kMaxListingDepth)
                        return tooLarge("depth", serial, path);
                    // The queue needs a check of its own, since the pages of a single directory
                    // can add many entries before the count of listed directories grows.
                    if (queue.size() >= kMaxListingDirectories) {
                        return tooLarge("directories", serial, path);
                    }
                    queue.emplace_back(joined(current.first, name), current.second + 1);
                }
            }
            for (const ltjson::Json& file : listing["files"].array_items()) {
                if (file.type() == ltjson::Json::STRING) {
                    if (found.size() >= kMaxListingNames) return tooLarge("names", serial, path);
                    // Names are relative to the base: file "x.txt" in directory "b/c" below it
                    // becomes "b/c/x.txt".
                    found.push_back(relative + file.string_value());
                }
            }
            if (status == OK) break;
        }
        if (!recursive || queue.empty()) break;
        current = std::move(queue.front());
        queue.pop_front();
    }
    names = std::move(found);
    return OK;
}

Status Filesystem::getFileList(const std::string& serial, const std::string& path,
                               const std::string& pattern, std::vector<std::string>& names,
                               bool recursive) const {
    // The optional lets the pattern be built inside the try block and used after it. A malformed
    // pattern is turned down before the device is asked for anything.
    std::optional<platform::Pattern> expression;
    try {
        expression.emplace(pattern);
    } catch (const std::invalid_argument&) {
        return BAD_REQUEST;
    }
    std::vector<std::string> all;
    const Status status = getFileList(serial, path, all, recursive);
    if (status != OK) return status;
    std::vector<std::string> kept;
    unsigned long long work = 0;  // never past mMatchWork
    for (std::string& name : all) {
        const unsigned long long bound = expression->workBound(name.size());
        // Written as a subtraction so that the sum cannot overflow; work never exceeds mMatchWork,
        // so the difference cannot wrap either. With a limit of 100 and 90 used, a bound of 11 is
        // refused. The bound is charged before the match runs, whatever the match then really
        // costs.
        if (bound > mMatchWork - work) return tooLarge("matching work", serial, path);
        work += bound;
        // The pattern has to cover the whole relative name, including the directories in front of
        // a file found deeper down.
        switch (expression->matchWhole(name)) {
            case platform::Pattern::Match::Yes:
                kept.push_back(std::move(name));
                break;
            case platform::Pattern::Match::No:
                break;
            case platform::Pattern::Match::TooComplex:
                // As good as no match: the pattern would take too long on this name.
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Filesystem::getFileList: %s: pattern \"%s\" too complex for \"%s\"",
                             serial.c_str(), pattern.c_str(), name.c_str());
                break;
        }
    }
    names = std::move(kept);
    return OK;
}

}  // namespace LT
}  // namespace KDX
