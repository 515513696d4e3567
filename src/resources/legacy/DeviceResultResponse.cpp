/*
 * Maps device result codes to responses with a status from convertCode() and a readable message.
 * The constructor uses the default message alone, while error() puts the caller's text in front of
 * it.
 */
#include "resources/legacy/DeviceResultResponse.h"

namespace KDX {

DeviceResultResponse::DeviceResultResponse(int result)
    : Response(convertCode(result), std::string(), std::string(), defaultErrorMessage(result)) {}

std::string DeviceResultResponse::defaultErrorMessage(int result) {
    switch (result) {
        case DEVICE_RESULT_OK:
            // Success has no message, so a response constructed from it carries empty error text.
            return std::string();
        case DEVICE_RESULT_NOT_SUPPORTED:
            return "Device does not support the request";
        case DEVICE_RESULT_ERROR_INVALID_LOGIN:
            return "Login failed";
        case DEVICE_RESULT_ERROR_TIMEOUT:
            return "Connection failure - timeout";
        case DEVICE_RESULT_ERROR:
            return "Unspecified error";
        case DEVICE_RESULT_DEVICE_LOST:
            return "Connection failure - device lost";
        case DEVICE_RESULT_NOT_IMPLEMENTED:
            return "Operation not implemented for the device";
        case DEVICE_RESULT_NOT_VALID_DATA:
            return "Invalid data from the device";
        case DEVICE_RESULT_NOT_DONE:
            return "Task not executed";
        case DEVICE_RESULT_PROTOCOL_ERROR:
            return "Connection failure - device lost? (protocol error)";
        case DEVICE_RESULT_PORT_ERROR:
            return "Connection failure - device lost? (port error)";
        case DEVICE_RESULT_INVALID_INPUT:
            return "Invalid data in request";
        case DEVICE_RESULT_NOT_FOUND:
            return "Device not connected/found";
    }
    // Codes without a case are logged with their number, because the returned text no longer tells
    // which code it was.
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "DeviceResultResponse::defaultErrorMessage: Unhandled DeviceResult %d", result);
    return "Unknown error";
}

// The caller's text should come without a final full stop: "Read failed" with
// DEVICE_RESULT_NOT_FOUND becomes "Read failed. Device not connected/found".
Response DeviceResultResponse::error(int result, const std::string& text) {
    Response response;
    response.error(convertCode(result), text + ". " + defaultErrorMessage(result));
    return response;
}

}  // namespace KDX
