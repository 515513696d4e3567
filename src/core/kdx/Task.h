#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Callback.h"
#include "platform/url/Url.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

// One request: made by create, held by its queued job and, while it owns a location, by the
// ownership registry.
class Task {
    struct Token {};

public:
    // Empty when the URI is not a URL.
    static std::shared_ptr<Task> create(std::uint32_t id, CallType type, const std::string& uri,
                                        std::string body, Callback callback);
    static void logTask(CallType type, const std::string& uri, const std::string& body);

    Task(Token, std::uint32_t id, CallType type, platform::Url url, std::string body,
         Callback callback);

    std::uint32_t getId() const { return mId; }
    CallType getCallType() const { return mCallType; }
    const platform::Url& getUrl() const { return mUrl; }
    const std::string& getBody() const { return mBody; }
    // After its own road is over: a task kept as an owner keeps what it needs to answer, not
    // the body it was booked with. Only from the task's own road.
    void dropBody() { std::string().swap(mBody); }
    bool isPrivate() const { return mPrivate; }
    const Callback& getCallback() const { return mCallback; }

    void setLocation(std::string location);
    std::string getLocation() const;

    // The owner that the request's look-up found, which it goes to: set before it is sent,
    // and read by the same request's later steps only. Not kept alive by the request.
    void setOwner(const std::shared_ptr<Task>& owner) {
        mOwner = owner;
        mRouted = owner != nullptr;
    }
    std::shared_ptr<Task> getOwner() const { return mOwner.lock(); }
    // Whether its look-up found an owner (which may have gone since).
    bool isRouted() const { return mRouted; }

private:
    std::uint32_t mId;
    CallType mCallType;
    platform::Url mUrl;
    std::string mBody;
    bool mPrivate = false;
    Callback mCallback;
    mutable std::mutex mLocationLock;
    std::string mLocation;
    std::weak_ptr<Task> mOwner;
    bool mRouted = false;
};

}  // namespace KDX
