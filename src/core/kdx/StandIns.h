#pragma once

// TEMPORARY STAND-INS, to be replaced when the device and connection resources and the
// middleware glue are built. They hold only what the task manager and the ownership registry
// ask of those parts today; nothing else in the core may grow to depend on them.

#include <memory>
#include <string>

namespace ltjson {
class Json;
}

namespace KDX {

class TaskManager;

// Stand-in for the service manager resource: the registry asks it, before it releases an
// owner, whether the middleware service registered under that location may be dropped.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // True when no service is registered under the location, or it was shut down.
    virtual bool delService(const std::string& location, const std::string& body) = 0;
};

namespace LT {

// Stand-in for the middleware node, reduced to the one thing the task manager offers it:
// middleware notifications become events, delivered with force.
class Lattice {
public:
    explicit Lattice(std::weak_ptr<TaskManager> taskManager)
        : mTaskManager(std::move(taskManager)) {}
    virtual ~Lattice() = default;

    // Hands the notification's "Uri" and its compact text to the task manager's sendEvents.
    void notify(const ltjson::Json& notification);

private:
    std::weak_ptr<TaskManager> mTaskManager;
};

}  // namespace LT
}  // namespace KDX
