/*
 * Serves a directory of the host as the watch's file system: reading and writing files in parts,
 * paged JSON listings, and creating and deleting. Names from the peer go through resolve, which
 * maps them below mRoot or refuses them. Reads and listings keep no place between requests, as the
 * client gives the offset or page each time. A write either brings name, offset and data together,
 * or first leaves name and offset in mPendingWrite and then sends the data as stream parts. Both
 * ways end in writeBytes, which lets a file only start afresh or grow at its end.
 */
#include "SimFileSystem.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

// The order is that of the resource enumerators, because which() gives an index that the switches
// compare with them.
constexpr const char* kPaths[] = {
    "/Dev/FileSystem/Stream",          "/Dev/FileSystem/DirectoryList",
    "/Dev/FileSystem/DirectoryCreate", "/Dev/FileSystem/DirectoryDelete",
    "/Dev/FileSystem/FileDelete",
};

std::string quotedJson(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the ending zero need 7 bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Empty lists still give both members, as {"dirs":[],"files":[]}.
std::string page(const std::vector<std::string>& dirs, const std::vector<std::string>& files) {
    std::string out = "{\"dirs\":[";
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        out += (i > 0 ? "," : "") + quotedJson(dirs[i]);
    }
    out += "],\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out += (i > 0 ? "," : "") + quotedJson(files[i]);
    }
    return out + "]}";
}

}  // namespace

SimFileSystem::SimFileSystem(fs::path root)
    : ResourceProvider("simfs", SIM_CONTEXT_DEVICE), mRoot(std::move(root)) {}

bool SimFileSystem::registerResources() {
    return lookUpResources(*this, kPaths, RESOURCE_COUNT, mIds) &&
           registerProviderResources(RESOURCE_COUNT, mIds) == kOk;
}

void SimFileSystem::unregisterResources() { unregisterProviderResources(RESOURCE_COUNT, mIds); }

int SimFileSystem::which(const Request& request) const {
    return resourceIndex(mIds, RESOURCE_COUNT, request);
}

// Works on the text alone, so the path need not exist yet, as when a file is created. On false,
// out is left untouched.
bool SimFileSystem::resolve(const fs::path& root, const std::string& name, fs::path& out) {
    if (name.find('\0') != std::string::npos) {
        return false;
    }
    // Leading slashes name the root too; ".." may not climb out of it.
    const fs::path relative = fs::path(name).relative_path().lexically_normal();
    // After normalising, ".." remains only where the name climbs above its start: "a/../b" has
    // become "b" and passes, while "a/../../b" has become "../b" and is refused.
    for (const fs::path& part : relative) {
        if (part == "..") {
            return false;
        }
    }
    // An empty name, "/" and "a/.." all come out as the root itself. Callers that must not change
    // the root compare the result with mRoot.
    out = relative.empty() || relative == "." ? root : root / relative;
    return true;
}

// Fills pages greedily, directories first, so one page may hold the last directories and the first
// files. The size is measured on the finished JSON text, which counts quotes, commas and escapes
// too.
std::vector<std::string> SimFileSystem::listingPages(const std::vector<std::string>& dirs,
                                                     const std::vector<std::string>& files) {
    std::vector<std::string> pages;
    std::vector<std::string> pageDirs;
    std::vector<std::string> pageFiles;
    const auto add = [&](std::vector<std::string>& into, const std::string& name) {
        into.push_back(name);
        if (page(pageDirs, pageFiles).size() > kPageText &&
            pageDirs.size() + pageFiles.size() > 1) {
            // The name that made the page too long is taken back, the page is closed without it,
            // and the name opens the next one. If A and B fit but C does not, the pages are A, B
            // and then C. A name too long by itself still gets a page of its own, as the count
            // above must exceed 1.
            into.pop_back();
            pages.push_back(page(pageDirs, pageFiles));
            pageDirs.clear();
            pageFiles.clear();
            into.push_back(name);
        }
    };
    for (const std::string& name : dirs) {
        add(pageDirs, name);
    }
    for (const std::string& name : files) {
        add(pageFiles, name);
    }
    // The last page is still open here. For an empty directory it is the only one, so the result
    // has at least one page.
    pages.push_back(page(pageDirs, pageFiles));
    return pages;
}

void SimFileSystem::onGetRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case STREAM:
            readPart(request, parameters);
            return;
        case DIRECTORY_LIST:
            list(request, parameters);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimFileSystem::onPutRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    // Handled apart because its data is the third parameter and it checks its name in checkWrite.
    // The other operations share the check below, which also keeps the root from being created or
    // deleted.
    if (resource == STREAM) {
        writePart(request, parameters, givenParameter(parameters, 2));
        return;
    }
    const char* name = textParameter(parameters, 0);
    fs::path path;
    if (name == nullptr || !resolve(mRoot, name, path) || path == mRoot) {
        returnResult(request, kBadRequest);
        return;
    }
    std::error_code error;
    switch (resource) {
        case DIRECTORY_CREATE:
            // Anything already there is a conflict, a file as well as a directory. Missing parent
            // directories are created along with the last one.
            if (fs::exists(path, error)) {
                returnResult(request, kConflict);
                return;
            }
            returnResult(request, fs::create_directories(path, error) ? kOk : kInternalError);
            return;
        case DIRECTORY_DELETE:
            if (!fs::is_directory(path, error)) {
                returnResult(request, kNotFound);
                return;
            }
            // Only an empty directory can be deleted; a client has to remove the contents first.
            if (!fs::is_empty(path, error)) {
                returnResult(request, kConflict);
                return;
            }
            returnResult(request, fs::remove(path, error) ? kOk : kConflict);
            return;
        case FILE_DELETE:
            if (!fs::is_regular_file(path, error)) {
                returnResult(request, kNotFound);
                return;
            }
            returnResult(request, fs::remove(path, error) ? kOk : kNotFound);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimFileSystem::readPart(Request& request, const ParameterList& parameters) {
    const char* name = textParameter(parameters, 0);
    const Value* offsetValue = givenParameter(parameters, 1);
    const std::uint64_t offset = offsetValue != nullptr ? offsetValue->castTo<std::uint32_t>() : 0;
    fs::path path;
    if (name == nullptr || !resolve(mRoot, name, path)) {
        returnResult(request, kBadRequest);
        return;
    }
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        returnResult(request, kNotFound);
        return;
    }
    const std::uint64_t size = fs::file_size(path, error);
    // The error is looked at first, since size means nothing after a failure. An offset equal to
    // the size is allowed and gives an empty part with kOk; a greater one would wrap round in the
    // subtraction below.
    if (error || offset > size) {
        returnResult(request, error ? kNotFound : kNotSatisfiable);
        return;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPartSize, size - offset));
    mPart.assign(ByteStream::kHeaderSize + count, 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // With nothing to read, as for an empty file, the read is skipped. A file that could not be
    // opened or has become shorter since its size was taken fails here.
    if (count > 0 &&
        !in.read(reinterpret_cast<char*>(mPart.data() + ByteStream::kHeaderSize), count)) {
        returnResult(request, kInternalError);
        return;
    }
    ByteStream::init(mPart.data(), count);
    returnResultInternal(request, offset + count < size ? kContinue : kOk,
                         Value(LIST_OF_BYTES, Value::kLocalFlags, 0, mPart.data()));
}

void SimFileSystem::onPutStream(Request& request, const Value& stream) {
    const ParameterList* parameters = getStreamPutParameters();
    if (which(request) != STREAM || parameters == nullptr) {
        returnResult(request, kNotImplemented);
        return;
    }
    // More than one parameter means that name and offset came with this part, so it is written by
    // itself without the pending write.
    if (parameters->getCount() > 1) {
        writePart(request, *parameters, &stream);
        return;
    }
    // A part of a stream whose file and offset came before.
    const auto* part = static_cast<const ByteStream*>(stream.getData());
    // The parts are accepted only from the client that opened the write. A refusal here leaves the
    // pending write in place for that client.
    if (!mPendingWrite.active || mPendingWrite.client != request.getClientId().getValue() ||
        part == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    const std::uint32_t count =
        part->isChunkPrepared() ? part->getChunkLength() : part->getTotalLength();
    // The position is taken as the end of the chunk, so the chunk starts at end - count. With a
    // total of 1000, a chunk of 400 at position 800 is written 400 bytes after the pending offset
    // and answered with kContinue. A stream that is not chunked is one part from 0 to its total
    // length.
    const std::uint32_t end = part->isChunkPrepared() ? part->getPosition() : count;
    // An end below count would make the start wrap round below zero, and one beyond the total
    // contradicts the stream's own length.
    if (end < count || end > part->getTotalLength()) {
        mPendingWrite = PendingWrite();
        returnResult(request, kBadRequest);
        return;
    }
    const Result written = writeBytes(mPendingWrite.path, mPendingWrite.offset + (end - count),
                                      part->getData(), count);
    const bool more = written == kOk && end < part->getTotalLength();
    // Both the last part and a failed one close the write, so after an error the client has to
    // send name and offset again.
    if (!more) {
        mPendingWrite = PendingWrite();
    }
    returnResult(request, more ? kContinue : written);
}

// Gives the resolved path and the offset back through its parameters; they are meant for use only
// with kOk.
Result SimFileSystem::checkWrite(const ParameterList& parameters, fs::path& path,
                                 std::uint64_t& offset) const {
    const char* name = textParameter(parameters, 0);
    const Value* offsetValue = givenParameter(parameters, 1);
    offset = offsetValue != nullptr ? offsetValue->castTo<std::uint32_t>() : 0;
    if (name == nullptr || !resolve(mRoot, name, path) || path == mRoot) {
        return kBadRequest;
    }
    std::error_code error;
    // The parent directory must already exist, as writing does not create it, and the target may
    // not be a directory.
    if (!fs::is_directory(path.parent_path(), error) || fs::is_directory(path, error)) {
        return kNotFound;
    }
    // Offset 0 starts the file afresh; any other continues it where it ends.
    const std::uint64_t size = fs::exists(path, error) ? fs::file_size(path, error) : 0;
    return offset != 0 && offset != size ? kNotSatisfiable : kOk;
}

Result SimFileSystem::writeBytes(const fs::path& path, std::uint64_t offset,
                                 const std::uint8_t* bytes, std::uint32_t count) {
    std::error_code error;
    // Compared anew for each part, because the file grows between them. A repeated or skipped part
    // no longer meets the end of the file and is refused, except at offset 0, which starts over. A
    // file that does not exist counts as size 0.
    const std::uint64_t size = fs::exists(path, error) ? fs::file_size(path, error) : 0;
    if (offset != 0 && offset != size) {
        return kNotSatisfiable;
    }
    std::ofstream out(path, std::ios::binary | (offset == 0 ? std::ios::trunc : std::ios::app));
    out.write(reinterpret_cast<const char*>(bytes), count);
    // Flushing before the answer brings out a failed write while it can still be reported. A file
    // that could not be opened ends here as well, as its stream is already in a failed state.
    return out.flush() ? kOk : kInternalError;
}

void SimFileSystem::writePart(Request& request, const ParameterList& parameters,
                              const Value* data) {
    fs::path path;
    std::uint64_t offset = 0;
    Result checked = checkWrite(parameters, path, offset);
    // Missing data is allowed and opens a pending write; data of another type or without content
    // is refused, whatever checkWrite found.
    if (data != nullptr && (data->getType() != LIST_OF_BYTES || data->getData() == nullptr)) {
        checked = kBadRequest;
    }
    if (checked != kOk) {
        returnResult(request, checked);
        return;
    }
    if (data == nullptr) {
        // The file and offset of a stream whose parts follow, each asked for with 100.
        mPendingWrite = {true, request.getClientId().getValue(), path, offset};
        // Nothing has been written yet: kContinue asks for the first part. There is one pending
        // write at a time, so a new one replaces it, whichever client opened it.
        returnResult(request, kContinue);
        return;
    }
    // Only the bytes present in this part count, so a chunk gives its own length and not the
    // stream's total. The client moves the offset on itself for the next such PUT.
    const auto* stream = static_cast<const ByteStream*>(data->getData());
    const std::uint32_t count =
        stream->isChunkPrepared() ? stream->getChunkLength() : stream->getTotalLength();
    returnResult(request, writeBytes(path, offset, stream->getData(), count));
}

void SimFileSystem::list(Request& request, const ParameterList& parameters) {
    const char* name = textParameter(parameters, 0);
    const Value* pageValue = givenParameter(parameters, 1);
    const std::uint32_t pageIndex = pageValue != nullptr ? pageValue->castTo<std::uint16_t>() : 0;
    fs::path path;
    if (name == nullptr || !resolve(mRoot, name, path)) {
        returnResult(request, kBadRequest);
        return;
    }
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        returnResult(request, kNotFound);
        return;
    }
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    // increment with an error code ends the loop on failure, where ++ would throw.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        (it->is_directory(error) ? dirs : files).push_back(it->path().filename().string());
    }
    // The iterator's order is unspecified and the directory is read again for each page, so
    // sorting is what makes the pages fit together while its contents stay the same.
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> pages = listingPages(dirs, files);
    if (pageIndex >= pages.size()) {
        returnResult(request, kNotSatisfiable);
        return;
    }
    mText = pages[pageIndex];
    // With three pages, indexes 0 and 1 are answered with kContinue and 2 with kOk; 3 was refused
    // above.
    returnResultInternal(request, pageIndex + 1 < pages.size() ? kContinue : kOk,
                         Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

}  // namespace lattice::peer
