/*
 * Renders a sync result as text, looking its code up in a fixed table of names built once for all
 * calls.
 */
#include "legacy/service/SyncResult.h"

namespace Vellum {
namespace MobileService {

SyncResultCodeMap::SyncResultCodeMap()
    : std::map<SyncResultCode, std::string>{
          {SYNC_RESULT_OK, "SYNC_RESULT_OK"},
          {SYNC_RESULT_NOT_AUTHORIZED, "SYNC_RESULT_NOT_AUTHORIZED"},
          {SYNC_RESULT_ERROR, "SYNC_RESULT_ERROR"},
          {SYNC_RESULT_DEVICE_LOST, "SYNC_RESULT_DEVICE_LOST"},
          {SYNC_RESULT_DEVICE_NOT_CONNECTED, "SYNC_RESULT_DEVICE_NOT_CONNECTED"},
          {SYNC_RESULT_SERVICE_NOT_AVAILABLE, "SYNC_RESULT_SERVICE_NOT_AVAILABLE"},
          {SYNC_RESULT_MISSING_CREDENTIALS, "SYNC_RESULT_MISSING_CREDENTIALS"},
      } {}

std::string SyncResult::resultString() const {
    static const SyncResultCodeMap names;
    // The lookup uses `at` so that a code without an entry throws. Code 404 with text "x" gives
    // "SYNC_RESULT_DEVICE_NOT_CONNECTED: x".
    std::string result = names.at(code);
    if (!text.empty()) result += ": " + text;
    return result;
}

}  // namespace MobileService
}  // namespace Vellum
