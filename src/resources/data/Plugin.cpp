/*
 * Uploads and deletes plug-in files on a watch, for paths of the form <serial>/files. Both
 * handlers run front() first and go on only if its response is empty. The target directory then
 * comes from the request's TargetLocation or, without one, from the watch's InstallAid resource,
 * which also tells the free space. An upload reads and checks all local files before it writes the
 * first, and a deletion checks all names before it contacts the watch. Files are then handled one
 * at a time, and the first failure ends the request without undoing earlier ones.
 */
#include "resources/data/Plugin.h"

#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/data/LocalFile.h"
#include "resources/devices/Device.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <set>

namespace KDX {
namespace {

using ltjson::Json;

constexpr unsigned long kInstallAidTimeoutMs = 3000;
// All files of one upload are held at once before the first is written. Plug-ins are well
// under a mebibyte; a named location or a watch that tells no free space makes no other bound.
constexpr std::uint64_t kMaxUploadBytes = 64u * 1024 * 1024;
const char* const kResourceName = "files";
const char* const kInvalidSerial = "Invalid serial path parameter";

Response ok() { return Response(OK, {}, {}, {}); }

// A refusal the client receives as the body of the 400.
Response refusedWithBody(const char* text) { return Response(BAD_REQUEST, text, {}, {}); }

// A list the request must have: an array with at least one element.
bool listGiven(const Json& value) {
    return value.type() == Json::ARRAY && !value.array_items().empty();
}

// A name joined onto the location must stay a file in it.
bool plainFileName(const Json& name) {
    if (name.type() != Json::STRING) return false;
    const std::string& text = name.string_value();
    // Both kinds of slash are refused, so "a/b" and "a\b" fail while "app.bin" passes. "." and
    // ".." contain no slash but name directories, hence the separate tests.
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of("/\\") == std::string::npos;
}

}  // namespace

Plugin::Plugin(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
               std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem)
    : LegacySupport("Plugin", server, std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)),
      mFileSystem(std::move(fileSystem)) {}

Plugin::~Plugin() = default;

// Lets 404 and 503 from the watch through and turns any other failure into 500, so a 400 from the
// watch does not look like a fault in the client's request. The callers put the original status
// into the error text.
Status Plugin::getExternalErrorMessage(Status status) {
    return status == NOT_FOUND || status == SERVICE_UNAVAILABLE ? status : INTERNAL_SERVER_ERROR;
}

// Adds a slash only where one is missing: "/p" and "/p/" both give "/p/a.bin" for "a.bin", and an
// empty location gives the bare name.
std::string Plugin::inDevice(const std::string& location, const std::string& fileName) {
    if (location.empty()) return fileName;
    return location.back() == '/' ? location + fileName : location + "/" + fileName;
}

void Plugin::parsePath(const Header& header, std::string& serial,
                       PluginPathResource& resource) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    // A path that starts with "files" has left out the serial; clearing it makes front() answer
    // with the serial error. Case does not matter, so <serial>/Files is accepted, while a third
    // segment leaves the resource at NONE.
    serial = Util::tolower(parts[0]) == kResourceName ? std::string() : parts[0];
    resource = parts.size() == 2 && Util::tolower(parts[1]) == kResourceName ? FILES : NONE;
}

Response Plugin::front(const Header& header, std::string& serial) {
    PluginPathResource resource = NONE;
    parsePath(header, serial, resource);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidSerial);
    if (isLegacy(serial)) return Response::makeError(BAD_REQUEST, "Legacy devices not supported");
    // The serial goes into device paths.
    if (!Device::isSafeSerial(serial)) return Response::makeError(NOT_FOUND, kInvalidSerial);
    if (resource != FILES) return Response::makeError(NOT_FOUND, "Invalid resource");
    // The empty response means "go on"; both handlers test it with empty().
    return {};
}

Response Plugin::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    const Response refused = front(header, serial);
    if (!refused.empty()) return refused;
    return uploadFiles(serial, body);
}

Response Plugin::del(const Header& header, const ltjson::Json& body) {
    std::string serial;
    const Response refused = front(header, serial);
    if (!refused.empty()) return refused;
    return deleteFiles(serial, body);
}

Response Plugin::getInstallAid(const std::string& serial, const ltjson::Json& body,
                               std::string& location, std::uint64_t& spaceAvailable) {
    const Json& target = body["TargetLocation"];
    // A location named by the client saves the call to the watch. The free space is then unknown
    // and set to 0, which validateFiles() reads as "no limit from the device", leaving only
    // kMaxUploadBytes.
    if (target.type() != Json::NUL) {
        location = target.string_value();
        spaceAvailable = 0;
        return ok();
    }
    return getInstallAidFromDevice(serial, location, spaceAvailable);
}

Response Plugin::getInstallAidFromDevice(const std::string& serial, std::string& location,
                                         std::uint64_t& spaceAvailable) {
    const auto answer =
        mDevice->get("/net/" + serial + "/Plugin/InstallAid", "", kInstallAidTimeoutMs);
    if (answer.status() != OK) {
        return Response::makeError(
            getExternalErrorMessage(answer.status()),
            "Failed to get InstallAid, received " + getStatus(answer.status()) + " from device");
    }
    const Json& content = answer.mBody["Content"];
    // An OK status alone is not enough: without an object there is no location to take, and the
    // request ends with 500 before a file is touched.
    if (content.type() != Json::OBJECT) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid InstallAid response");
    }
    location = content["location"].string_value();
    spaceAvailable = content["spaceAvailable"].uint_value();
    return ok();
}

// Fills files with pairs of name and content, in request order. With 100 bytes free, a first file
// of 60 is read and leaves 40; a second of 50 is skipped and sets overflow; a third of 30 is still
// read, but the answer is 507 all the same.
Response Plugin::validateFiles(std::uint64_t spaceAvailable, const ltjson::Json& body,
                               LocalFiles& files) {
    const Json& paths = body["Filepaths"];
    if (!listGiven(paths)) return refusedWithBody("No filepaths specified");
    // Each file is read whole here, and these bytes are the ones written: a file that cannot
    // be read whole stops the request before anything reaches the watch.
    // Each file is bounded before it is read: by what is left of the upload's own bound, and,
    // on a watch that tells its free space, by what is left of that.
    std::uint64_t total = 0;
    bool overflow = false;
    for (const Json& path : paths.array_items()) {
        const std::string& text = path.string_value();
        std::vector<std::uint8_t> bytes;
        // Relies on readLocalFile() returning no more than limit bytes. Otherwise total could pass
        // kMaxUploadBytes and this unsigned subtraction would wrap to a huge limit.
        const std::uint64_t ownLimit = kMaxUploadBytes - total;
        const std::uint64_t limit =
            spaceAvailable != 0
                ? std::min(ownLimit, spaceAvailable > total ? spaceAvailable - total : 0)
                : ownLimit;
        std::uint64_t size = 0;
        const LocalFile read = readLocalFile(text, bytes, limit, &size);
        // limit may come from either bound, so the reported size decides which one was broken.
        // Exceeding the upload's own bound ends the request at once with 413; exceeding only the
        // free space is remembered and answered after the loop.
        if (read == LocalFile::kTooLarge && size > ownLimit) {
            return Response::makeError(REQUEST_TOO_LARGE, "File in \"" + text + "\" is too large");
        }
        if (read == LocalFile::kTooLarge) {
            // Not read; a later file that cannot be opened is still named first.
            overflow = true;
            continue;
        }
        if (read != LocalFile::kRead) {
            return Response::makeError(BAD_REQUEST, "Cannot open file in \"" + text + "\"");
        }
        total += bytes.size();
        // Only the last part of the local path is kept: "/tmp/x/app.bin" is stored as "app.bin"
        // below the location.
        files.emplace_back(boost::filesystem::path(text).filename().string(), std::move(bytes));
    }
    // The flag is needed because skipped files are not counted in total, which alone would look as
    // if everything fitted.
    if (overflow || (spaceAvailable != 0 && spaceAvailable < total)) {
        return Response::makeError(INSUFFICIENT_STORAGE, "Not enough space in device");
    }
    return ok();
}

Response Plugin::uploadFiles(const std::string& serial, const ltjson::Json& body) {
    std::string location;
    std::uint64_t spaceAvailable = 0;
    // Comes before the files are read because the free space it returns limits how much
    // validateFiles() reads.
    const Response aid = getInstallAid(serial, body, location, spaceAvailable);
    if (aid.status() != OK) return aid;
    LocalFiles files;
    const Response checked = validateFiles(spaceAvailable, body, files);
    if (checked.status() != OK) return checked;
    // The content is moved into the write, so each buffer can be used once; the name is left
    // intact for the error text. Files written before a failure stay on the watch. Without a file
    // system the answer is 500.
    for (auto& file : files) {
        const Status status = mFileSystem
                                  ? mFileSystem->writeFile(serial, inDevice(location, file.first),
                                                           std::move(file.second), kUploadTimeoutMs)
                                  : INTERNAL_SERVER_ERROR;
        if (status != OK) {
            return Response::makeError(getExternalErrorMessage(status),
                                       "Failed to upload file '" + file.first + "' to '" +
                                           location + "', received " + getStatus(status) +
                                           " from device");
        }
    }
    return ok();
}

Response Plugin::deleteFiles(const std::string& serial, const ltjson::Json& body) {
    const Json& names = body["Filenames"];
    if (!listGiven(names)) return refusedWithBody("No filenames specified");
    // A separate pass over all names, so that one bad name at the end of the list refuses the
    // request before any file has been deleted.
    for (const Json& name : names.array_items()) {
        if (!plainFileName(name)) return Response::makeError(BAD_REQUEST, "Invalid filename");
    }
    std::string location;
    std::uint64_t spaceAvailable = 0;
    const Response aid = getInstallAid(serial, body, location, spaceAvailable);
    if (aid.status() != OK) return aid;
    // Stops at the first file that cannot be deleted; those before it are already gone. A 404 from
    // the watch reaches the client as 404, with the name in the text.
    for (const Json& name : names.array_items()) {
        const std::string& text = name.string_value();
        const Status status = mFileSystem
                                  ? mFileSystem->deleteFile(serial, inDevice(location, text))
                                  : INTERNAL_SERVER_ERROR;
        if (status != OK) {
            return Response::makeError(getExternalErrorMessage(status),
                                       "Failed to delete file '" + text + "' from '" + location +
                                           "', received " + getStatus(status) + " from device");
        }
    }
    return ok();
}

}  // namespace KDX
