#pragma once

#include "core/common/Status.h"
#include "core/kdx/EventHandler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace KDX {

class Task;
class ServiceManagerBase;

// Which task owns which location of the resource tree. Keys are normalised lower-case
// locations (host and path, no scheme); one task owns at most one key.
class ResourceManager {
public:
    enum Protocol { KELVOR = 0, EVENTLISTENER = 1, OTHER = 2 };

    ResourceManager() = default;
    virtual ~ResourceManager() = default;
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    static Protocol getProtocol(const std::string& scheme);

    // Makes the task the owner of the location: 201, or 400, 409, 414 for a location longer
    // than kMaxUriBytes, 501, or 503 when the client it came from has gone meanwhile. A
    // client's booking (a POST to the bare scheme)
    // must be stored as named and is refused at, above or below anything another client or
    // the server owns; a client's other locations are refused at or below anything another
    // owns and below another client's. A location of the service's own takes its place and
    // everything below it from any client, or, when a client's request made it, from that
    // client only (see Access).
    Status post(const std::string& location, const std::shared_ptr<Task>& task);
    Status post(Protocol protocol, const std::string& key, const std::shared_ptr<Task>& task);
    // Looks the request's path up once: the owner it meets (of the path, or of its longest
    // owned prefix) is kept on the request as the one it goes to. 200 when it may go on, 403
    // when a client may not act on that name (another open connection's listener, or a DEL of
    // its names or of the server's own node).
    Status admit(Task& request) const;
    // The owner of the path, or with exact false of its longest owned prefix.
    std::shared_ptr<Task> findTask(const std::string& path, bool exact) const;
    std::uint32_t get(Protocol protocol, const std::string& path) const;
    std::shared_ptr<Task> get(std::uint32_t taskId) const;
    // Releases the path and every owner below it (each told by a DEL first).
    Status del(Protocol protocol, const std::string& path, const std::string& body);
    // The same after a DEL that `routed` approved: only while `routed` still owns the path, so
    // that an owner which took it meanwhile keeps it.
    Status del(Protocol protocol, const std::string& path, const std::string& body,
               const std::shared_ptr<Task>& routed);
    void removeResource(const std::shared_ptr<Task>& task, const std::string& body);
    // Takes every location that the requests of one client own out of the registry at once
    // and answers their owners, whose subscriptions and services endOwners ends.
    std::vector<std::shared_ptr<Task>> releaseRequester(const std::weak_ptr<const void>& requester);
    void endOwners(const std::vector<std::shared_ptr<Task>>& owners);
    void removeEventListener(std::uint32_t taskId, const std::string& body);
    bool removeService(const std::string& location, const std::string& body);
    // The bytes that the registry's look-ups and changes hashed so far: the work a request
    // costs it, which is linear in the request's path.
    std::size_t hashedBytes() const;

protected:
    bool ownsTaskId(std::uint32_t taskId) const;
    void setEventsNode(std::weak_ptr<EventHandler> events);
    void setServiceManagerNode(std::weak_ptr<ServiceManagerBase> serviceManager);

private:
    // The owners by key. Each key is indexed by a polynomial hash too, which a pass over a
    // path extends byte by byte: the owners of all of its prefixes are looked up in that one
    // pass, not by hashing every prefix again.
    class Owners {
    public:
        // Counts what it hashes.
        struct Hash {
            std::size_t* counted;
            std::size_t operator()(const std::string& key) const;
        };
        using Map = std::unordered_map<std::string, std::shared_ptr<Task>, Hash>;
        using Entry = Map::value_type;

        Owners();
        Owners(const Owners&) = delete;
        Owners& operator=(const Owners&) = delete;

        Map::const_iterator begin() const { return mMap.begin(); }
        Map::const_iterator end() const { return mMap.end(); }
        const Entry* find(const std::string& key) const;
        // The owner of the text or of its longest prefix that ends before a '/' at or after
        // `shortest`.
        const Entry* longest(const std::string& text, std::size_t shortest) const;
        void assign(const std::string& key, const std::shared_ptr<Task>& task);
        void erase(const std::string& key);
        Map::const_iterator erase(Map::const_iterator entry);
        std::size_t hashedBytes() const { return mHashed; }

    private:
        std::uint64_t polynomial(const std::string& text) const;
        std::uint64_t step(std::uint64_t hash, char c) const;
        void unindex(const Entry& entry);

        std::uint64_t mBase;
        mutable std::size_t mHashed = 0;
        Map mMap;
        std::unordered_multimap<std::uint64_t, const Entry*> mByHash;
    };

    // The owner of the key or of its longest owned prefix; the caller holds the lock.
    const Owners::Entry* findOwner(const std::string& key) const;
    // Tells an owner that its location was released, as a DEL of it.
    void tellReleased(const std::string& key, const std::shared_ptr<Task>& task);
    Status take(Protocol protocol, const std::string& key, const std::shared_ptr<Task>& task,
                bool booking);
    Status release(const std::string& path, const std::string& body, const Task* routed);
    // Where the listeners' locations begin, lowered: from the API root, which is set before
    // the first request, so made once then.
    const std::string& listenerPrefix() const;

    mutable std::mutex mLock;
    Owners mOwners;
    mutable std::once_flag mListenerPrefixMade;
    mutable std::string mListenerPrefix;
    mutable std::mutex mReferencesLock;
    std::weak_ptr<EventHandler> mEvents;
    std::weak_ptr<ServiceManagerBase> mServiceManager;
};

}  // namespace KDX
