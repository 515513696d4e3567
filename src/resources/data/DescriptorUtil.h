#pragma once

#include "core/common/Status.h"
#include "core/kdx/BodyKinds.h"
#include "core/kdx/Response.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KDX {

class ConnectedDevices;
namespace LT {
template <class Body>
class Sync;
}

// Device descriptors (the KBEM descriptor chunks a resource needs to decode a device's data),
// cached in memory by the calling resource and on disk in "desc-store" under the data
// directory; also the KBEM chunk checks and the unpacking of heatshrink-packed logs. No state
// of its own: each resource owns its cache and the mutex guarding it.
class DescriptorUtil {
public:
    // serial -> (software version, descriptor bytes); one entry per serial.
    using Cache = std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>>;
    // Fills the bytes from the device; 200 on success.
    using Reader = std::function<Status(std::vector<std::uint8_t>&)>;

    // A software version "a.b.c"; pieces after the third are ignored. Throws
    // std::invalid_argument when one of the first three is missing or not a number.
    struct Version {
        explicit Version(const std::string& text);
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t patch = 0;
        bool operator<(const Version& other) const;
    };

    // Reads a chunk header of at most `available` bytes. Answers its length (2, 4, 6 or 8),
    // or 0 when the header does not fit (id and size are then left alone).
    static std::size_t readKbemChunkHeader(const std::uint8_t* header, std::size_t available,
                                           std::uint32_t& id, std::uint32_t& size);
    static bool isDigit(char c);
    // "KBEM" and four decimal digits.
    static bool isValidKbemHeader(const std::uint8_t* data, std::size_t length);
    // Bytes covered by the message header and the run of valid chunks after it; 0 (count 0)
    // when the header is not valid.
    static std::size_t sizeOfValidKbemChunks(const std::uint8_t* data, std::size_t length,
                                             std::size_t& count);
    // A valid header and at least four valid chunks.
    static bool isValidKbem(const std::uint8_t* data, std::size_t length);
    // Begins with "KBEM" (no version check).
    static bool isKbem(const std::vector<std::uint8_t>& data);
    // A packed move unpacks to about 20 times its size: beyond this the unpacking stops.
    static constexpr std::size_t kMaxUnpackedMove = 256 * 1024 * 1024;

    // Unpacks heatshrink-packed KBEM in place, trying each decoder configuration on the first
    // block. False, with the data untouched, when none gives KBEM, or (tooLarge set) when the
    // unpacked bytes would pass the limit.
    static bool extractHeatShrink(std::vector<std::uint8_t>& data,
                                  std::size_t limit = kMaxUnpackedMove, bool* tooLarge = nullptr);

    // The device's "sw", empty when it is not a connected device.
    static std::string getSwVersion(const std::weak_ptr<ConnectedDevices>& devices,
                                    const std::string& serial);
    static std::string getSwVersion(const std::weak_ptr<ConnectedDevices>& devices,
                                    const std::string& serial, bool& isLumiframe);

    // The descriptors from the memory cache, the store or the reader, in that order. 200
    // with an empty body, the reader's status with "Failed to read descriptors", or 500
    // "No descriptors". An empty descriptor id keeps them in memory only.
    static Response getDescriptors(const std::string& serial, const std::string& sw, Cache& cache,
                                   const Reader& reader, std::mutex& cacheMutex,
                                   std::vector<std::uint8_t>& descriptors,
                                   const std::string& descriptorId);
    // Streams /net/<serial>/DataFormat/Descriptors into `descriptors`; the transfer's status.
    static Status readDescriptorsFromDevice(LT::Sync<JsonBody>& sync, const std::string& serial,
                                            const std::string& descriptorId,
                                            std::vector<std::uint8_t>& descriptors);
    // Drops the serial's memory entry and, with an id and a version, its store file.
    static void removeDescriptors(const std::string& serial, const std::string& sw,
                                  std::mutex& cacheMutex, Cache& cache,
                                  const std::string& descriptorId);
    // Removes the serial's stored versions older than `sw`.
    static void cleanupCache(const std::string& serial, const std::string& sw);
    static void clearDescriptorStore();

    // "desc-store" under the data directory.
    static boost::filesystem::path storeDirectory();
};

}  // namespace KDX
