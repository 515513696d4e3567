/*
 * Turns a DeviceResult into its enumerator's name for log and message streams.
 */
#include "legacy/service/DeviceResultText.h"

#include <ostream>

// DeviceResult converts to int implicitly, so code that streams a result held as int, such as
// those DeviceServiceBase returns, prints a number and does not reach this overload.
std::ostream& operator<<(std::ostream& out, DeviceResult result) {
    // There is no default case, which lets a compiler warn when a new enumerator has no name here.
    switch (result) {
        case DEVICE_RESULT_OK:
            return out << "DEVICE_RESULT_OK";
        case DEVICE_RESULT_NOT_SUPPORTED:
            return out << "DEVICE_RESULT_NOT_SUPPORTED";
        case DEVICE_RESULT_ERROR_INVALID_LOGIN:
            return out << "DEVICE_RESULT_ERROR_INVALID_LOGIN";
        case DEVICE_RESULT_ERROR_TIMEOUT:
            return out << "DEVICE_RESULT_ERROR_TIMEOUT";
        case DEVICE_RESULT_ERROR:
            return out << "DEVICE_RESULT_ERROR";
        case DEVICE_RESULT_DEVICE_LOST:
            return out << "DEVICE_RESULT_DEVICE_LOST";
        case DEVICE_RESULT_NOT_IMPLEMENTED:
            return out << "DEVICE_RESULT_NOT_IMPLEMENTED";
        case DEVICE_RESULT_NOT_VALID_DATA:
            return out << "DEVICE_RESULT_NOT_VALID_DATA";
        case DEVICE_RESULT_NOT_DONE:
            return out << "DEVICE_RESULT_NOT_DONE";
        case DEVICE_RESULT_PROTOCOL_ERROR:
            return out << "DEVICE_RESULT_PROTOCOL_ERROR";
        case DEVICE_RESULT_PORT_ERROR:
            return out << "DEVICE_RESULT_PORT_ERROR";
        case DEVICE_RESULT_INVALID_INPUT:
            return out << "DEVICE_RESULT_INVALID_INPUT";
        case DEVICE_RESULT_NOT_FOUND:
            return out << "DEVICE_RESULT_NOT_FOUND";
    }
    // Reached only by a value without a case, such as an int cast to the enum; nothing is written
    // and chaining goes on.
    return out;
}
