/*
 * Fetches the descriptors needed to decode a device's data and keeps them in two layers: a cache
 * in memory owned by the caller, and a store on disk laid out as serial, version, descriptor id.
 * getDescriptors() tries memory, then disk, then the caller's reader, and fills the faster layers
 * on the way back. Once a new version is on disk, directories of older versions are removed. The
 * other half checks KBEM data chunk by chunk and unpacks heatshrink data, using that check to find
 * the right decoder configuration. The mutex passed in guards only the cache in memory, not the
 * files.
 */
#include "resources/data/DescriptorUtil.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "lattice/glue/Sync.h"
#include "resources/data/HeatshrinkDecoder.h"
#include "resources/devices/ConnectedDevices.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace fs = boost::filesystem;

namespace KDX {
namespace {

// Four bytes of "KBEM" and four digits.
constexpr std::size_t kKbemHeaderSize = 8;
// Limit for a whole chunk, its header included.
constexpr std::uint64_t kMaxChunkLength = 1024;
// So many whole chunks must follow the header before data counts as KBEM; a matching header alone
// is not enough.
constexpr std::size_t kValidKbemChunks = 4;
// Also the most that the configuration check in extractHeatShrink() sees: the header and the first
// four chunks have to fit into one block.
constexpr std::size_t kExtractBlockSize = 1024;
constexpr unsigned long kDescriptorTimeoutMs = 10000;
const char* const kStoreName = "desc-store";
const char* const kDescriptorsResource = "/DataFormat/Descriptors";

// Goes from the last byte to the first, so the bytes 34 12 (hex) give 0x12, then 0x1234. The count
// must be at most 4, or the high bytes are shifted out.
std::uint32_t readLittleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Serial, version and descriptor id come from devices and name directories and files of the
// store: each must stay one plain path component inside it.
bool isPlainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// The store file's path, or an empty path when the names cannot be stored.
fs::path storeFile(const std::string& serial, const std::string& sw, const std::string& id) {
    // The version gets a directory of its own, because cleanupCache() compares directory names as
    // versions.
    if (!isPlainComponent(serial) || !isPlainComponent(sw) || !isPlainComponent(id)) return {};
    return DescriptorUtil::storeDirectory() / serial / sw / id;
}

// An empty file counts as missing, so the caller goes on to the device. The output is changed only
// on success.
bool readStoreFile(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    boost::system::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error)) return false;
    std::vector<std::uint8_t> content;
    if (!Util::readFileToBuffer(path, content) || content.empty()) return false;
    bytes.swap(content);
    return true;
}

void addToCache(const std::string& serial, const std::string& sw,
                const std::vector<std::uint8_t>& bytes, DescriptorUtil::Cache& cache,
                std::mutex& cacheMutex) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache.emplace(serial, std::make_pair(sw, bytes));  // an existing entry stays
}

}  // namespace

DescriptorUtil::Version::Version(const std::string& text) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t found = 0;
    std::size_t start = 0;
    // The "<=" lets a start just behind a final dot yield one more empty piece; after the last
    // piece start is size + 1 and the loop ends.
    while (found < 3 && start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::uint64_t value = 0;
        for (char c : piece) {
            if (!isDigit(c)) throw std::invalid_argument("Version: not a number: " + piece);
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so value is at most 4294967295 before it is multiplied and
            // the 64-bit arithmetic cannot overflow.
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                throw std::invalid_argument("Version: number too large: " + piece);
            }
        }
        parts[found++] = static_cast<std::uint32_t>(value);
    }
    if (found < 3) throw std::invalid_argument("Version: fewer than three numbers: " + text);
    major = parts[0];
    minor = parts[1];
    patch = parts[2];
}

// Compares number by number, so 2.9.4 comes before 2.10.0, which a comparison of the texts would
// get wrong.
bool DescriptorUtil::Version::operator<(const Version& other) const {
    return std::tie(major, minor, patch) < std::tie(other.major, other.minor, other.patch);
}

// Returns the header's length in bytes, or 0 when too few bytes are available; id and size are
// then left unchanged. Id and size take one byte each, and 0xFF in that byte announces a longer
// little-endian field: two bytes for the id, four for the size. The bytes 05 0A give id 5, size 10
// and length 2; FF 34 12 FF 00 01 00 00 give id 0x1234, size 256 and length 8.
std::size_t DescriptorUtil::readKbemChunkHeader(const std::uint8_t* header, std::size_t available,
                                                std::uint32_t& id, std::uint32_t& size) {
    if (header == nullptr || available < 2) return 0;
    std::size_t at = 1;
    std::uint32_t chunkId = header[0];
    if (chunkId == 0xFF) {
        if (available < 4) return 0;
        chunkId = readLittleEndian(header + 1, 2);
        at = 3;
    }
    std::uint32_t chunkSize = header[at];
    ++at;
    if (chunkSize == 0xFF) {
        if (available < at + 4) return 0;
        chunkSize = readLittleEndian(header + at, 4);
        at += 4;
    }
    id = chunkId;
    size = chunkSize;
    return at;
}

bool DescriptorUtil::isDigit(char c) { return c >= '0' && c <= '9'; }

bool DescriptorUtil::isValidKbemHeader(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kKbemHeaderSize) return false;
    if (std::memcmp(data, "KBEM", 4) != 0) return false;
    for (std::size_t i = 4; i < kKbemHeaderSize; ++i) {
        if (!isDigit(static_cast<char>(data[i]))) return false;
    }
    return true;
}

// Walks the chunks behind the header and returns the offset where the valid ones end, with their
// number in count. Without a valid header it returns 0; with one, at least 8, even if no chunk
// follows. For 20 bytes holding a header and one chunk 05 0A with its 10 bytes of content, it
// returns 8 + 12 = 20 and count 1.
std::size_t DescriptorUtil::sizeOfValidKbemChunks(const std::uint8_t* data, std::size_t length,
                                                  std::size_t& count) {
    count = 0;
    if (!isValidKbemHeader(data, length)) return 0;
    std::size_t position = kKbemHeaderSize;
    std::size_t remaining = length - kKbemHeaderSize;
    while (remaining >= 3) {
        std::uint32_t id = 0;
        std::uint32_t size = 0;
        const std::size_t headerLength = readKbemChunkHeader(data + position, remaining, id, size);
        if (headerLength == 0) break;
        // Added in 64 bits, because a size near the 32-bit maximum could wrap where std::size_t
        // has 32 bits and then pass the limits below.
        const std::uint64_t total = std::uint64_t{headerLength} + size;
        // A chunk with id 0 and size 0 ends the walk, so a tail of zero bytes is not counted as
        // chunks.
        if (total > remaining || total > kMaxChunkLength || (id == 0 && size == 0)) break;
        ++count;
        position += static_cast<std::size_t>(total);
        remaining -= static_cast<std::size_t>(total);
    }
    return position;
}

bool DescriptorUtil::isValidKbem(const std::uint8_t* data, std::size_t length) {
    std::size_t count = 0;
    return sizeOfValidKbemChunks(data, length, count) != 0 && count >= kValidKbemChunks;
}

// Looks at the first four bytes only; isValidKbem() also wants the digits and enough chunks.
bool DescriptorUtil::isKbem(const std::vector<std::uint8_t>& data) {
    return data.size() >= 4 && std::memcmp(data.data(), "KBEM", 4) == 0;
}

// Replaces data with its unpacked content, and only on success: on every failure data keeps the
// packed bytes. tooLarge, if given, is true only when the limit was the reason, so a caller can
// tell that from data that no configuration could unpack.
bool DescriptorUtil::extractHeatShrink(std::vector<std::uint8_t>& data, std::size_t limit,
                                       bool* tooLarge) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "DescriptorUtil::extractHeatShrink: Extract kbem from heatshrink");
    if (tooLarge) *tooLarge = false;
    if (data.empty()) return false;
    HeatshrinkDecoder decoder;
    std::vector<std::uint8_t> block(kExtractBlockSize);
    std::vector<std::uint8_t> result;
    const auto fits = [&](std::size_t produced) {
        // The first test keeps the subtraction from wrapping. With a limit of 3000 and 2048 bytes
        // held, 952 are left, so a block of 1024 is refused.
        if (result.size() <= limit && produced <= limit - result.size()) return true;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DescriptorUtil::extractHeatShrink: %zu packed bytes unpack to more than %zu",
                     data.size(), limit);
        if (tooLarge) *tooLarge = true;
        return false;
    };

    std::size_t position = 0;
    std::size_t remaining = data.size();
    bool firstBlock = true;
    while (remaining > 0) {
        std::size_t consumed = 0;
        std::size_t produced = decoder.pullData(data.data() + position, remaining, block.data(),
                                                block.size(), &consumed);
        if (firstBlock) {
            // The device does not tell its packing: a configuration is right when its first
            // block reads as KBEM.
            for (;;) {
                std::size_t chunks = 0;
                if (sizeOfValidKbemChunks(block.data(), produced, chunks) != 0 &&
                    chunks >= kValidKbemChunks) {
                    break;
                }
                if (!decoder.tryNextConfig()) return false;
                // The next configuration has to start at the first byte again, since the failed
                // attempt has already taken input.
                position = 0;
                remaining = data.size();
                produced =
                    decoder.pullData(data.data(), remaining, block.data(), block.size(), &consumed);
            }
            firstBlock = false;
        }
        if (!fits(produced)) return false;
        result.insert(result.end(), block.begin(), block.begin() + produced);
        position += consumed;
        remaining -= consumed;
        if (consumed == 0 && produced == 0) break;  // no progress: never spin
    }
    // Input taken while the last block filled up may still wait in the decoder.
    for (;;) {
        // A call with no input only drains the decoder, one block at a time, until it yields
        // nothing. The limit applies here as well.
        const std::size_t produced = decoder.pullData(data.data(), 0, block.data(), block.size());
        if (produced == 0) break;
        if (!fits(produced)) return false;
        result.insert(result.end(), block.begin(), block.begin() + produced);
    }

    std::size_t chunks = 0;
    // Everything behind the last whole chunk is cut off. The first block has already passed the
    // check, so at least its chunks remain.
    const std::size_t valid = sizeOfValidKbemChunks(result.data(), result.size(), chunks);
    if (valid < result.size()) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "DescriptorUtil::extractHeatShrink: Remove garbage from the end of the move");
        result.resize(valid);
    }
    data.swap(result);
    return true;
}

std::string DescriptorUtil::getSwVersion(const std::weak_ptr<ConnectedDevices>& devices,
                                         const std::string& serial) {
    bool isLumiframe = false;
    return getSwVersion(devices, serial, isLumiframe);
}

// Returns an empty string when the registry is gone, the device is unknown or its "sw" is not a
// string. isLumiframe is reset first, so it is false when no device was found.
std::string DescriptorUtil::getSwVersion(const std::weak_ptr<ConnectedDevices>& devices,
                                         const std::string& serial, bool& isLumiframe) {
    isLumiframe = false;
    const std::shared_ptr<ConnectedDevices> registry = devices.lock();
    if (!registry) return {};
    const std::shared_ptr<Device> device = registry->findDevice(serial, true);
    if (!device) return {};
    isLumiframe = device->isLumiframe();
    const ltjson::Json sw = device->getDeviceInfo()["sw"];
    return sw.type() == ltjson::Json::STRING ? sw.string_value() : std::string();
}

// On success descriptors is never empty. The reader receives the vector as the caller passed it,
// and readDescriptorsFromDevice() takes its size as the first offset, so callers should pass it
// empty. An empty descriptorId keeps the store on disk out of it, both for reading and for
// writing.
Response DescriptorUtil::getDescriptors(const std::string& serial, const std::string& sw,
                                        Cache& cache, const Reader& reader, std::mutex& cacheMutex,
                                        std::vector<std::uint8_t>& descriptors,
                                        const std::string& descriptorId) {
    bool hit = false;
    {
        // Held only for the lookup and copy. The file and device reads below run without it, so a
        // slow device does not block requests for other serials.
        std::lock_guard<std::mutex> lock(cacheMutex);
        const auto entry = cache.find(serial);
        // The entry must match the version too, because descriptors read under one software
        // version are not reused for another.
        if (entry != cache.end() && entry->second.first == sw) {
            descriptors = entry->second.second;
            hit = true;
        }
    }
    if (!hit && !descriptorId.empty() &&
        readStoreFile(storeFile(serial, sw, descriptorId), descriptors)) {
        addToCache(serial, sw, descriptors, cache, cacheMutex);
        hit = true;
    }
    if (!hit) {
        // Without a reader, a miss in both layers is an internal error.
        const Status status = reader ? reader(descriptors) : INTERNAL_SERVER_ERROR;
        if (status != OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DescriptorUtil::getDescriptors: Failed to read descriptors.");
            return Response::makeError(status, "Failed to read descriptors");
        }
        // With an unknown version nothing is kept, since a later lookup could not tell whether the
        // descriptors still fit. They are still returned to the caller.
        if (!descriptors.empty() && !sw.empty()) {
            addToCache(serial, sw, descriptors, cache, cacheMutex);
            const fs::path path = storeFile(serial, sw, descriptorId);
            if (!path.empty()) {
                // The error is not looked at: if the directory cannot be made, the write below
                // fails and is logged. The request succeeds anyway, as the descriptors are already
                // in memory.
                boost::system::error_code error;
                fs::create_directories(path.parent_path(), error);
                if (!Util::writeFileFromBuffer(path, descriptors.data(), descriptors.size())) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "DescriptorUtil::getDescriptors: Couldn't write to %s",
                                 path.string().c_str());
                } else {
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "Wrote %s to persistent descriptor cache", descriptorId.c_str());
                    // Runs only after the write succeeded, so older versions stay on disk until
                    // the new one is there.
                    cleanupCache(serial, sw);
                }
            }
        }
    }
    if (descriptors.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DescriptorUtil::getDescriptors: No descriptors.");
        return Response::makeError(INTERNAL_SERVER_ERROR, "No descriptors");
    }
    return Response(OK, std::string(), std::string(), std::string());
}

// Appends to descriptors and reports the status of the whole stream. The lambda builds the request
// for a given offset and serves both the first request and the following pages.
Status DescriptorUtil::readDescriptorsFromDevice(LT::Sync<JsonBody>& sync,
                                                 const std::string& serial,
                                                 const std::string& descriptorId,
                                                 std::vector<std::uint8_t>& descriptors) {
    const auto contract = [&descriptorId](std::uint64_t offset) {
        return ltjson::Json(
                   ltjson::Json::object{{"DescriptorId", descriptorId},
                                        {"offset", static_cast<unsigned long long>(offset)}})
            .dump();
    };
    // Each next page asks from the count of bytes held.
    return sync
        .streamOp(ltclient::Operation::GET, "/net/" + serial + kDescriptorsResource,
                  contract(descriptors.size()), kDescriptorTimeoutMs, descriptors, contract, false)
        .status();
}

// Drops the serial's entry in memory whatever its version, so that the next getDescriptors()
// cannot take it from there. The file on disk goes too, but only if both version and id are given.
void DescriptorUtil::removeDescriptors(const std::string& serial, const std::string& sw,
                                       std::mutex& cacheMutex, Cache& cache,
                                       const std::string& descriptorId) {
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        cache.erase(serial);
    }
    if (descriptorId.empty() || sw.empty()) return;
    const fs::path path = storeFile(serial, sw, descriptorId);
    if (path.empty()) return;
    boost::system::error_code error;
    fs::remove(path, error);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Removed %s from persistent descriptor cache",
                 descriptorId.c_str());
}

// Removes the store directories of one serial whose version is lower than sw. With sw "2.10.0",
// the directory "2.9.4" goes, while "2.10.0" and "2.11.0" stay.
void DescriptorUtil::cleanupCache(const std::string& serial, const std::string& sw) {
    if (!isPlainComponent(serial)) return;
    const fs::path directory = storeDirectory() / serial;
    boost::system::error_code error;
    if (!fs::is_directory(directory, error)) return;
    std::unique_ptr<Version> current;
    try {
        current = std::make_unique<Version>(sw);
    } catch (const std::invalid_argument&) {
        // Without a version to compare with nothing is known to be older.
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DescriptorUtil::cleanupCache: Skipped, %s is not a version", sw.c_str());
        return;
    }
    // Collected first and removed afterwards, so the directory does not change while it is being
    // iterated. An iteration error ends the search, but what was found until then is still
    // removed.
    std::vector<fs::path> older;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        try {
            if (Version(entry->path().filename().string()) < *current)
                older.push_back(entry->path());
        } catch (const std::invalid_argument&) {
            // Not a version directory: none of ours, left alone.
        }
    }
    for (const fs::path& path : older) {
        // Each removal has its own error code, so one failure is logged and the rest still go.
        boost::system::error_code removal;
        fs::remove_all(path, removal);
        if (removal) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DescriptorUtil::cleanupCache: Error, %s", removal.message().c_str());
        }
    }
    if (!older.empty()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "Cleaned up descriptor cache for older than %s", sw.c_str());
    }
}

// Clears the disk only; caches in memory belong to their callers and keep their entries. Errors
// are ignored.
void DescriptorUtil::clearDescriptorStore() {
    boost::system::error_code error;
    fs::remove_all(storeDirectory(), error);
}

fs::path DescriptorUtil::storeDirectory() { return Vellum::getDataDirectory() / kStoreName; }

}  // namespace KDX
