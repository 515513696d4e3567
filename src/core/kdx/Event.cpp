/*
 * Builds the JSON text that describes a request and, when there is one, its response.
 */
#include "core/kdx/Event.h"

#include "core/common/Json.h"

#include <sstream>

namespace KDX {

std::string Event::create(const std::string& body, CallType type, const std::string& uri,
                          const Response& response) {
    ltjson::Json::map event;
    std::ostringstream method;
    method << type;
    event["Method"] = method.str();
    event["Uri"] = uri;
    if (body.empty()) {
        event["Body"] = nullptr;
    } else {
        std::string error;
        const auto parsed = ltjson::Json::parse(body, error);
        if (!error.empty()) {
            // A body that does not parse still yields an event, with the parser's error in place
            // of the body.
            event["EventError"] = error;
        } else {
            const auto& eventType = parsed["EventType"];
            const bool named =
                eventType.type() == ltjson::Json::STRING && !eventType.string_value().empty();
            // The whole body goes under its own event type: {"EventType":"X"} is stored under "X",
            // and a body with a missing, empty or non-string type under "Body".
            event[named ? eventType.string_value() : "Body"] = parsed;
        }
    }
    if (!response.empty()) {
        ltjson::Json::map answer;
        answer["Status"] = ltjson::Json(static_cast<std::uint64_t>(response.status()));
        if (!response.message().empty()) {
            std::string error;
            const auto parsed = ltjson::Json::parse(response.message(), error);
            // A message that is not JSON is left out; the status is still reported.
            if (error.empty()) answer["Body"] = parsed;
        }
        event["Response"] = ltjson::Json(std::move(answer));
    }
    return ltjson::Json(std::move(event)).dump();
}

}  // namespace KDX
