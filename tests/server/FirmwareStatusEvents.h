#pragma once

// The firmware status events a WebSocket client subscribed to KDX/Firmware/Status receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/Json.h"
#include "support/WsTestClient.h"

namespace KDX::test {

// The status events on `listener` up to the one that ends the update (completed or an error);
// fails when they stop before.
inline std::vector<ltjson::Json> firmwareEventsToEnd(testsupport::WsTestClient& listener) {
    std::vector<ltjson::Json> events;
    for (;;) {
        ltjson::Json event;
        listener.waitMessage([&](const ltjson::Json& message) {
            if (message["Body"]["Uri"].string_value().find("Firmware/Status") ==
                std::string::npos) {
                return false;
            }
            event = message["Body"]["Body"];
            return true;
        });
        if (event.type() == ltjson::Json::NUL) {
            ADD_FAILURE() << "the events stopped before the end";
            return events;
        }
        events.push_back(event);
        if (event["Completed"].bool_value() || event["Error"].type() == ltjson::Json::STRING) {
            return events;
        }
    }
}

}  // namespace KDX::test
