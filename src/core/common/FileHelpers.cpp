/*
 * Reads and replaces whole files, computes checksums, rewrites paths and splits XML text. The read
 * functions share one opening step that finds the size first, so a single buffer of the exact size
 * can be allocated and filled by one read. Writing goes through the replacing routine with a
 * callback that supplies the bytes. The path and XML helpers work on text alone, apart from the
 * current directory that relative paths are resolved against.
 */
#include "core/common/FileHelpers.h"

#include "core/common/FileReplace.h"

#include <cryptopp/sha.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <memory>
#include <sstream>

namespace Util {

namespace fs = boost::filesystem;

const char* const kFileUriPrefix = "file://";

namespace {

enum class Opened { kNo, kSizeUnknown, kYes };

// Opens the file and finds its size. A directory opens but has no size to read.
Opened openForReading(const std::string& path, std::ifstream& stream, std::uint64_t& size) {
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.is_open()) return Opened::kNo;
    boost::system::error_code error;
    // Checked before seeking, since the end position of an opened directory says nothing useful;
    // the error_code overload keeps a failed query from throwing.
    if (fs::is_directory(path, error)) return Opened::kSizeUnknown;
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // tellg gives -1 when the stream cannot seek, as with a pipe, so this must come before the
    // cast to an unsigned size.
    if (end < 0 || !stream.good()) return Opened::kSizeUnknown;
    size = static_cast<std::uint64_t>(end);
    return Opened::kYes;
}

bool readToNewArray(const std::string& path, std::uint8_t** data, std::size_t* length) {
    std::ifstream stream;
    std::uint64_t size = 0;
    if (openForReading(path, stream, size) != Opened::kYes) return false;
    if (size > UINT32_MAX) return false;  // the length is kept in 32 bits here
    const auto size32 = static_cast<std::uint32_t>(size);
    auto buffer = std::make_unique<std::uint8_t[]>(size32);
    // Asking for exactly the file's size does not set the end-of-file flag, so good() holds after
    // a full read. If the file shrank meanwhile, the flag is set and the result is false. An empty
    // file succeeds with a non-null array of no elements.
    stream.read(reinterpret_cast<char*>(buffer.get()), size32);
    *data = buffer.release();
    *length = size32;
    return stream.good();
}

bool readToScopedArray(const std::string& path, boost::scoped_array<std::uint8_t>& data,
                       std::size_t& length) {
    // Cleared first so that each failing return below reports 0; the real size is set only after a
    // full read.
    length = 0;
    std::ifstream stream;
    std::uint64_t size = 0;
    const Opened opened = openForReading(path, stream, size);
    if (opened == Opened::kNo) return false;
    if (opened == Opened::kSizeUnknown) {
        data.reset();
        return false;
    }
    // scoped_array frees with delete[], which matches the array form released here.
    data.reset(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size)).release());
    stream.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
    if (!stream.good()) {
        data.reset();
        return false;
    }
    length = static_cast<std::size_t>(size);
    return true;
}

}  // namespace

bool readFileToBuffer(const char* path, std::uint8_t** data, std::size_t* length) {
    if (path == nullptr) return false;
    return readToNewArray(path, data, length);
}

bool readFileToBuffer(const fs::path& path, std::uint8_t** data, std::size_t* length) {
    return readToNewArray(path.string(), data, length);
}

bool readFileToBuffer(const std::string& path, boost::scoped_array<std::uint8_t>& data,
                      std::size_t& length) {
    return readToScopedArray(path, data, length);
}

bool readFileToBuffer(const fs::path& path, boost::scoped_array<std::uint8_t>& data,
                      std::size_t& length) {
    return readToScopedArray(path.string(), data, length);
}

bool readFileToBuffer(const fs::path& path, std::vector<std::uint8_t>& data) {
    std::ifstream stream;
    std::uint64_t size = 0;
    const Opened opened = openForReading(path.string(), stream, size);
    if (opened == Opened::kNo) return false;
    if (opened == Opened::kSizeUnknown) {
        data.clear();
        return false;
    }
    data.resize(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    if (!stream.good()) {
        data.clear();
        return false;
    }
    return true;
}

bool writeFileFromBuffer(const fs::path& path, const std::uint8_t* data, std::size_t length) {
    const auto write = [data, length](std::ostream& stream) {
        // With nothing to write, the data pointer is not touched and may be null; the file is
        // still replaced, by an empty one.
        if (length > 0) {
            stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
        }
    };
    return replaceFile(path, write, std::ios::binary) == FileWriteResult::kOk;
}

bool writeFileFromBuffer(const char* path, const std::uint8_t* data, std::size_t length) {
    if (path == nullptr) return false;
    // The explicit path selects the overload above; passing the bare pointer would call this
    // function again without end.
    return writeFileFromBuffer(fs::path(path), data, length);
}

std::string calcChecksum(const std::uint8_t* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256 hash;
    if (length > 0) hash.Update(data, length);
    hash.Final(digest);
    std::string text;
    text.reserve(2 * sizeof digest);
    // High half first, so the byte 0x3A becomes "3A" and leading zeros are kept.
    for (CryptoPP::byte b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string toUri(std::string path) {
    const std::string prefix(kFileUriPrefix);
    std::string cleaned;
    std::string::size_type start = 0;
    for (auto at = path.find(prefix); at != std::string::npos; at = path.find(prefix, start)) {
        cleaned.append(path, start, at - start);
        start = at + prefix.size();
    }
    cleaned.append(path, start, std::string::npos);
    deSlash(cleaned);
    return prefix + cleaned;
}

fs::path make_relative(fs::path from, fs::path to) {
    from = fs::absolute(from);
    to = fs::absolute(to);
    auto fromIt = from.begin();
    auto toIt = to.begin();
    // Skips the leading components both paths share, comparing names only, without resolving
    // symbolic links. From /a/b to /a/c/d this passes "/" and "a"; the remaining "b" gives one
    // "..", and the result is "../c/d". Equal paths give an empty result.
    while (fromIt != from.end() && toIt != to.end() && *fromIt == *toIt) {
        ++fromIt;
        ++toIt;
    }
    fs::path relative;
    for (; fromIt != from.end(); ++fromIt) {
        // A "." component stays in the same directory, so it needs no step up.
        if (*fromIt != ".") relative /= "..";
    }
    for (; toIt != to.end(); ++toIt) relative /= *toIt;
    return relative;
}

// Returns the native bytes unconverted, which compiles only where paths are stored as std::string,
// as on POSIX systems.
std::string pathToUtf8(const fs::path& path) { return path.native(); }

// Copies character by character while `match` holds the part of the awaited tag seen so far. With
// the name n, "<a><n>x</n></a>" leaves "<a><n></n></a>" outside and "<n>x</n>" inside. Only the
// bare tag matches; one with attributes is copied as ordinary text.
void streamNodeSlice(const std::string& name, std::istream& in, std::stringstream& outside,
                     std::stringstream& inside, bool stopAfterFirst) {
    const std::string openTag = "<" + name + ">";
    const std::string closeTag = "</" + name + ">";
    inside << openTag;

    bool isInside = false;
    std::string match;
    char c;
    while (in.get(c)) {
        // Acted on one character late, so that the open tag's own ">" has already gone outside
        // before the close tag is added and the output switches.
        if (match == openTag) {
            match.clear();
            outside << closeTag;
            isInside = true;
        }
        const std::string& awaited = isInside ? closeTag : openTag;
        if (match.size() < awaited.size() && c == awaited[match.size()]) {
            match += c;
        } else {
            match.clear();
        }
        (isInside ? inside : outside) << c;
        // Tested after the copy, so the closing ">" still lands inside.
        if (match == closeTag) {
            match.clear();
            // Leaves the rest of the input unread, so `outside` then ends right after the emptied
            // element.
            if (stopAfterFirst) break;
            isInside = false;
        }
    }
}

}  // namespace Util
