#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Callback.h"
#include "core/kdx/EventHandler.h"
#include "core/kdx/ResourceManager.h"
#include "core/kdx/Response.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KDX {

class Task;

// Turns every request into a task on one of two pools (N workers for the public scheme, 2N
// for the private one), routes it to the owner of its path and answers the requester.
class TaskManager : public ResourceManager {
public:
    explicit TaskManager(std::uint8_t poolSize);
    ~TaskManager() override;

    // The task id, or 0 when the request is not accepted (its callback is then never called).
    std::uint32_t post(CallType type, const std::string& uri, std::string body, Callback callback);
    std::uint32_t getUniqueId();
    using ResourceManager::get;
    // Whether the URI's location (host and path) has an owner of its own.
    bool owns(const std::string& uri) const;
    // The id of the task that owns exactly the URI's location; 0 when none does.
    std::uint32_t ownerOf(const std::string& uri) const;

    void runTask(const std::shared_ptr<Task>& task);
    // What follows the owner's answer: ownership, the requester's RESPONSE, events.
    void finishTask(const std::shared_ptr<Task>& task, Response& answer);
    // After the task's look-up (see route): the owner it met answers it.
    Response handleRequest(const std::shared_ptr<Task>& task);
    // The owner the task goes to, or none with the answer it gets instead.
    std::pair<std::shared_ptr<Task>, Response> resolveRequestHandler(
        const std::shared_ptr<Task>& task);
    void handleResourceOwnership(const std::shared_ptr<Task>& task, Response& answer);
    void handleResponse(const std::shared_ptr<Task>& task, const Response& answer);
    void handleEvents(const std::shared_ptr<Task>& task, const Response& answer);

    // Frees a closed client's names at once; its subscriptions and services, whose end may
    // wait on the middleware, end on a worker, and the subscribers of each name then get the
    // DEL event of its deletion.
    void releaseRequester(const std::weak_ptr<const void>& requester);
    void setEventHandler(std::weak_ptr<EventHandler> events);
    void setServiceManager(std::weak_ptr<ServiceManagerBase> serviceManager);
    void sendEvents(const std::string& uri, const std::string& event, bool force);

    // Closes both work queues: later posts are refused, queued jobs still run.
    void close();
    // Closes the queues and waits until the workers have run every queued job; not from a
    // worker of the pools.
    void join();
    unsigned publicWorkers() const;
    unsigned privateWorkers() const;

    // The setting "threadPoolSize" as a number from 0 to 255; 6 when missing or not such a
    // number.
    static std::uint8_t poolSizeSetting();

protected:
    // Lets the counter go on after the id as if it had wrapped once.
    void setLastTaskId(std::uint32_t id);

private:
    class Pools;

    // Looks a routable task up once (see admit): 403 when who sent it may not act on the
    // name it meets (see Access).
    Status route(Task& task) const;
    // A URI longer than any may be: answered 414 without being parsed or looked up.
    std::uint32_t refuseLongUri(const std::string& uri, Callback callback);
    // The URI by which a client addressed the location its task owned.
    static std::string releasedUri(const Task& owner);
    void endReleased(const std::vector<std::pair<std::string, std::shared_ptr<Task>>>& released);

    std::mutex mEventsLock;
    std::weak_ptr<EventHandler> mEvents;
    std::atomic<std::uint32_t> mTaskCounter{0};
    std::atomic<bool> mCounterWrapped{false};
    // Shared with the continuations of answers that come later, which may outlive this.
    std::shared_ptr<Pools> mPools;
};

}  // namespace KDX
