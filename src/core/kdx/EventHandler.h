#pragma once

#include "core/kdx/Response.h"

#include <cstdint>
#include <functional>
#include <string>

namespace KDX {

// What the task manager needs of the events node: it lives above the task manager in the
// tree of resources, so the task manager knows it only through this face.
class EventHandler {
public:
    virtual ~EventHandler() = default;

    virtual bool hasListener(const std::string& uri) = 0;
    // Delivers the event text to the subscribers of the URI.
    virtual void send(const std::string& uri, const std::string& event, bool force) = 0;
    // Delivers the event that `make` writes to the subscribers of the URI when it has any,
    // and writes none when it has none.
    virtual void sendToListeners(const std::string& uri, const std::function<std::string()>& make,
                                 bool force) {
        if (hasListener(uri)) send(uri, make(), force);
    }
    // Drops the subscription held by the task.
    virtual Response delTask(std::uint32_t taskId, const std::string& body) = 0;
};

}  // namespace KDX
