/*
 * Turns the result of an ephemeris update into a JSON event and sends it as a PUT to the node's
 * own address, where the plain put answers 200.
 */
#include "resources/legacy/SGEEStatus.h"

#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "legacy/service/SyncResult.h"

#include <chrono>
#include <stdexcept>

namespace KDX {

SGEEStatus::SGEEStatus(const Server* server) : ServerNode("Status", server) {}

Response SGEEStatus::put() { return Response(OK, {}, {}, {}); }

ltjson::Json SGEEStatus::makeEvent(const std::string& serial,
                                   const Vellum::MobileService::SyncResult& result) {
    const bool completed = result.code == Vellum::MobileService::SYNC_RESULT_OK;
    ltjson::Json::object event{{"Serial", serial}, {"Completed", completed}};
    if (!completed) {
        // resultString throws for a code it has no text for. The number stands in then, so code 42
        // with the text "timeout" reads "42: timeout", and "42" without a text.
        std::string error;
        try {
            error = result.resultString();
        } catch (const std::out_of_range&) {
            error = std::to_string(static_cast<int>(result.code));
            if (!result.text.empty()) error += ": " + result.text;
        }
        event.emplace_back("Error", error);
    }
    return ltjson::Json(std::move(event));
}

void SGEEStatus::putStatus(const std::string& serial,
                           const Vellum::MobileService::SyncResult& result) {
    const Server* server = getServer();
    // Without a server there is nowhere to send the event, and it is dropped.
    if (!server) return;
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server);
    // The answer of the PUT itself tells nothing to the update.
    sync.put(privateProtocolPrefix() + getFullName(), makeEvent(serial, result).dump(),
             kEventTimeoutMs);
}

}  // namespace KDX
