#pragma once

#include "core/common/DebugLog.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Parley {

// One handler per message id for a host, called on the polling thread. The handler runs
// outside the table's lock, so it may remove itself or register others.
template <typename Id, typename Packet, typename Host>
class HandlerTable {
public:
    using Handler = std::function<bool(void* userData, Packet& packet, std::shared_ptr<Host> host)>;

    // A second registration of an id leaves the first in place.
    void add(Id id, Handler handler, void* userData) {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mHandlers.emplace(id, std::make_pair(std::move(handler), userData));
    }

    void remove(Id id) {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mHandlers.erase(id);
    }

    // False when nobody handles the id or the host is being destroyed.
    bool route(Id id, Packet& packet, const std::shared_ptr<Host>& host, const char* hostName) {
        std::pair<Handler, void*> entry;
        {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            const auto found = mHandlers.find(id);
            if (found == mHandlers.end()) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "%s: Cannot find handler for packet with id %d", hostName,
                             static_cast<int>(id));
                return false;
            }
            entry = found->second;
        }
        if (!host) return false;
        return entry.first(entry.second, packet, host);
    }

private:
    std::map<Id, std::pair<Handler, void*>> mHandlers;
    std::recursive_mutex mMutex;
};

}  // namespace Parley
