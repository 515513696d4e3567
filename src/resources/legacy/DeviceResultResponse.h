#pragma once

#include "core/common/DebugLog.h"
#include "core/kdx/Response.h"
#include "legacy/device/base/DeviceResult.h"

#include <string>

namespace KDX {

// The answer to a legacy device's result: one table gives the status, a second the default
// text, so that the same device failure reaches every client with the same status and words.
// The results are taken as plain numbers: a driver may hand back a value the table lacks.
class DeviceResultResponse : public Response {
public:
    // Status and default text of the result; empty location and body.
    explicit DeviceResultResponse(int result);

    // The default text of the result; empty for DEVICE_RESULT_OK, "Unknown error" for a value
    // the table lacks.
    static std::string defaultErrorMessage(int result);
    // The result's status with the text, ". " and the result's default text.
    static Response error(int result, const std::string& text);

private:
    static Status convertCode(int result) {
        static const Status kCodes[] = {
            NOT_FOUND,              // DEVICE_RESULT_NOT_FOUND
            BAD_REQUEST,            // DEVICE_RESULT_INVALID_INPUT
            BAD_GATEWAY,            // DEVICE_RESULT_PORT_ERROR
            BAD_GATEWAY,            // DEVICE_RESULT_PROTOCOL_ERROR
            INTERNAL_SERVER_ERROR,  // DEVICE_RESULT_NOT_DONE
            INTERNAL_SERVER_ERROR,  // DEVICE_RESULT_NOT_VALID_DATA
            NOT_IMPLEMENTED,        // DEVICE_RESULT_NOT_IMPLEMENTED
            BAD_GATEWAY,            // DEVICE_RESULT_DEVICE_LOST
            INTERNAL_SERVER_ERROR,  // DEVICE_RESULT_ERROR
            REQUEST_TIMEOUT,        // DEVICE_RESULT_ERROR_TIMEOUT
            INTERNAL_SERVER_ERROR,  // DEVICE_RESULT_ERROR_INVALID_LOGIN
            NOT_IMPLEMENTED,        // DEVICE_RESULT_NOT_SUPPORTED
            OK,                     // DEVICE_RESULT_OK
        };
        if (result < DEVICE_RESULT_NOT_FOUND || result > DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DeviceResultResponse::convertCode: Unhandled DeviceResult %d", result);
            return INTERNAL_SERVER_ERROR;
        }
        return kCodes[result - DEVICE_RESULT_NOT_FOUND];
    }
};

}  // namespace KDX
