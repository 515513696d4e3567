/*
 * Keeps the rules for a well-formed message as one JSON Schema text, which WebsocketServer applies
 * to incoming messages, answering a failure with BAD_REQUEST, and to outgoing ones, where a
 * failure is only logged.
 */
#include "core/appserver/MessageSchema.h"

namespace KDX {

// The Type enums of the two oneOf branches exclude each other, so a message matches one branch at
// most, and that branch adds its own rules to the shared ones. A Request with RequestId 0 meets
// the shared minimum of 0 but fails the Request branch's minimum of 1, and its Type rules out the
// Response branch, so it is refused. parseMessage reads Type, RequestId, Method and Body without
// checking that they exist, so these must stay in the required list.
const char* const MessageSchema = R"({
    "$schema": "http://json-schema.org/draft-04/schema#",
    "title": "KDX Websocket subprotocol message",
    "description": "A request or a response exchanged between the application and the service",
    "type": "object",
    "properties": {
        "Type": {
            "description": "Kind of message",
            "type": "string",
            "enum": ["Request", "Response"]
        },
        "RequestId": {
            "description": "Unique within the session, chosen by the sender of the request; 0 means unspecified and is allowed in a response only",
            "type": "integer",
            "minimum": 0
        },
        "Method": {
            "description": "The operation",
            "type": "string",
            "enum": ["GET", "PUT", "POST", "DEL"]
        },
        "Content-Length": {
            "description": "Length of the body",
            "type": "integer",
            "minimum": 0
        },
        "Content-Type": {
            "description": "MIME type of the body, for example application/json",
            "type": "string"
        },
        "Body": {
            "description": "The body"
        }
    },
    "required": ["Type", "RequestId", "Method", "Body"],
    "oneOf": [
        {
            "description": "Request",
            "properties": {
                "Type": { "enum": ["Request"] },
                "RequestId": { "minimum": 1 },
                "Uri": {
                    "description": "A URI as RFC 2396 describes it, for example kelvor://KDX/Version",
                    "type": "string"
                }
            },
            "required": ["Uri"]
        },
        {
            "description": "Response",
            "properties": {
                "Type": { "enum": ["Response"] },
                "Status": {
                    "description": "An HTTP 1.1 status code as in RFC 7231",
                    "type": "integer",
                    "minimum": 0
                },
                "Reason": { "type": "string" },
                "Uri": { "type": "string" },
                "Location": {
                    "description": "The created URI when a POST succeeded",
                    "type": "string"
                }
            },
            "required": ["Status"]
        }
    ]
})";

}  // namespace KDX
