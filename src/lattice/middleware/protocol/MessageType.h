/*
 * Numbers the version-9 messages and relates them to message classes and request types.
 * MessageTypeToClassMap sorts a raw type byte into a class by table lookup, while the functions
 * below convert between a request type and its request or result message. The tables are indexed
 * by enum value, so they must be changed together with the enums.
 */
#pragma once

#include <cstdint>

#include "lattice/middleware/protocol/Request.h"

namespace lattice {

enum MessageType : std::uint8_t {
    MESSAGE_NONE = 0,
    MESSAGE_NOTIFICATION = 1,
    MESSAGE_GET_RESOURCE_RESULT = 2,
    MESSAGE_RELEASE_RESOURCE_RESULT = 3,
    MESSAGE_GET_RESULT = 5,
    MESSAGE_PUT_RESULT = 7,
    MESSAGE_SUBSCRIBE_RESULT = 8,
    MESSAGE_UNSUBSCRIBE_RESULT = 9,
    MESSAGE_GET_RESOURCE_REQUEST = 10,
    MESSAGE_RELEASE_RESOURCE_REQUEST = 11,
    MESSAGE_GET_REQUEST = 13,
    MESSAGE_PUT_REQUEST = 14,
    MESSAGE_SUBSCRIBE_REQUEST = 16,
    MESSAGE_UNSUBSCRIBE_REQUEST = 17,
    MESSAGE_HELLO = 18,
    MESSAGE_HELLO_ACKNOWLEDGEMENT = 19,
    MESSAGE_KEEP_ALIVE = 20,
    MESSAGE_POST_REQUEST = 22,
    MESSAGE_DELETE_REQUEST = 23,
    MESSAGE_POST_RESULT = 24,
    MESSAGE_DELETE_RESULT = 25,
    MESSAGE_DONT_UNDERSTAND = 26,
};

// One more than the highest type, 26. Raising it without extending kClasses would fill the new
// entries with 0, which reads as CLASS_NONE.
constexpr std::uint8_t kMessageTypeCount = 27;

enum MessageClass : std::uint8_t {
    CLASS_NONE = 0,
    CLASS_RESOURCE_REQUEST = 1,
    CLASS_PROVIDER_REQUEST = 2,
    CLASS_RESULT = 3,
    CLASS_NOTIFICATION = 4,
    CLASS_LINK_CONTROL = 5,
};

struct MessageTypeToClassMap {
    // The index is the message type and the entry a MessageClass number: entry 10, for
    // MESSAGE_GET_RESOURCE_REQUEST, is 1, CLASS_RESOURCE_REQUEST. Unassigned types hold 0.
    static constexpr std::uint8_t kClasses[kMessageTypeCount] = {
        0, 4, 3, 3, 0, 3, 0, 3, 3, 3, 1, 1, 0, 2, 2, 0, 2, 2, 5, 5, 5, 0, 2, 2, 3, 3, 3};

    // None for types beyond the table.
    static constexpr MessageClass get(std::uint8_t type) {
        return type < kMessageTypeCount ? static_cast<MessageClass>(kClasses[type]) : CLASS_NONE;
    }
};

// Request and result message of each request type (GET .. RELEASE_RESOURCE); none beyond.
constexpr MessageType requestMessageType(RequestType type) {
    // The position in the list is the RequestType value, so the order must follow that enum and
    // match the list in resultMessageType.
    constexpr MessageType kTypes[] = {
        MESSAGE_GET_REQUEST,          MESSAGE_PUT_REQUEST,
        MESSAGE_POST_REQUEST,         MESSAGE_DELETE_REQUEST,
        MESSAGE_SUBSCRIBE_REQUEST,    MESSAGE_UNSUBSCRIBE_REQUEST,
        MESSAGE_GET_RESOURCE_REQUEST, MESSAGE_RELEASE_RESOURCE_REQUEST};
    return type < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[type] : MESSAGE_NONE;
}

constexpr MessageType resultMessageType(RequestType type) {
    constexpr MessageType kTypes[] = {MESSAGE_GET_RESULT,          MESSAGE_PUT_RESULT,
                                      MESSAGE_POST_RESULT,         MESSAGE_DELETE_RESULT,
                                      MESSAGE_SUBSCRIBE_RESULT,    MESSAGE_UNSUBSCRIBE_RESULT,
                                      MESSAGE_GET_RESOURCE_RESULT, MESSAGE_RELEASE_RESOURCE_RESULT};
    return type < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[type] : MESSAGE_NONE;
}

// The request type of a request or result message; false for other messages.
constexpr bool requestTypeOfMessage(std::uint8_t message, RequestType& type) {
    // Tries each request type against both tables. type is left as it was when nothing matches, as
    // for MESSAGE_HELLO.
    for (std::uint8_t t = REQUEST_GET; t <= REQUEST_RELEASE_RESOURCE; ++t) {
        const auto requestType = static_cast<RequestType>(t);
        // MESSAGE_NONE is also what the tables answer for a type beyond their end, so it must not
        // count as a match.
        if (message != MESSAGE_NONE && (requestMessageType(requestType) == message ||
                                        resultMessageType(requestType) == message)) {
            type = requestType;
            return true;
        }
    }
    return false;
}

}  // namespace lattice
