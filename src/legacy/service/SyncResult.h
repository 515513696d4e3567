#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vellum {
namespace MobileService {

// Results of the service's long operations, as web status numbers.
enum SyncResultCode : std::int32_t {
    SYNC_RESULT_OK = 200,
    SYNC_RESULT_NOT_AUTHORIZED = 401,
    SYNC_RESULT_ERROR = 500,
    SYNC_RESULT_DEVICE_LOST = 408,
    SYNC_RESULT_DEVICE_NOT_CONNECTED = 404,
    SYNC_RESULT_SERVICE_NOT_AVAILABLE = 503,
    SYNC_RESULT_MISSING_CREDENTIALS = 403,
};

// Each code's name, the enumerator's own.
class SyncResultCodeMap : public std::map<SyncResultCode, std::string> {
public:
    SyncResultCodeMap();
};

struct SyncResult {
    SyncResultCode code = SYNC_RESULT_OK;
    std::string text;

    // The code's name, then ": " and the text when there is one. A code outside the table
    // throws std::out_of_range.
    std::string resultString() const;
};

}  // namespace MobileService
}  // namespace Vellum
