/*
 * Builds the state of one operation from the caller's request: it limits the timeout and derives
 * from the path which device is meant. The serial found here later selects the metadata container
 * and, through hashPath, the hash resource.
 */
#include "lattice/client/OpData.h"

#include <algorithm>
#include <utility>

namespace ltclient {

namespace {
constexpr char kDevicePrefix[] = "/net/";
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 30000;
}  // namespace

std::string BaseOpData::serialFromPath(const std::string& path, const std::string& fallback) {
    if (path.rfind(kDevicePrefix, 0) != 0) {
        return fallback;
    }
    // sizeof counts the terminating zero, so start is 6 - 1 = 5. For "/net/AB12/Info" end is 9 and
    // the serial is the 4 characters "AB12"; for "/net/AB12" there is no further slash and the
    // rest of the path is taken.
    const std::size_t start = sizeof(kDevicePrefix) - 1;
    const std::size_t end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A requested timeout of 0 selects the default, and the default is limited as well: 50 becomes 100
// and 60000 becomes 30000. The serial is read from the member path, because plainPath has been
// moved from by then.
OpData::OpData(ResourceClient* owner, std::uint32_t id, Operation op, std::string plainPath,
               ltjson::Json params, const std::string& localSerial, std::uint64_t requested,
               std::uint64_t defaultTimeout, bool isCritical)
    : client(owner),
      timeout(
          std::clamp(requested == 0 ? defaultTimeout : requested, kMinTimeoutMs, kMaxTimeoutMs)) {
    callId = id;
    operation = op;
    path = std::move(plainPath);
    parameters = std::move(params);
    critical = isCritical;
    serial = serialFromPath(path, localSerial);
}

std::string OpData::hashPath() const {
    // Needs resourceId to be resolved already, since lattice 0 selects the local path without a
    // serial.
    if (resourceId.getLatticeId() == 0) {
        return "/Meta/Hash";
    }
    return std::string(kDevicePrefix) + serial + "/Meta/Hash";
}

}  // namespace ltclient
