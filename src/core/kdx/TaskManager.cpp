#include "core/kdx/TaskManager.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/DeferredResponse.h"
#include "core/kdx/Event.h"
#include "core/kdx/Header.h"
#include "core/kdx/Node.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/ServerContract.h"
#include "core/kdx/Task.h"
#include "core/kdx/ThreadPool.h"
#include "platform/url/Url.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>

namespace KDX {
namespace {

const std::size_t kLoggedBodyLength = 4096;

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Host followed by the decoded path, clamped: what the registry keys on.
std::string resourcePath(const platform::Url& url) {
    std::string path = url.host() + url.path();
    pathClamp(path);
    return path;
}

}  // namespace

class TaskManager::Pools {
public:
    explicit Pools(unsigned workers)
        : mPublicWorkers(workers),
          mPrivateWorkers(2 * workers),
          mPublic(workers),
          mPrivate(2 * workers) {}

    void join() {
        mPublic.join();
        mPrivate.join();
    }

    ThreadPool& poolFor(const Task& task);

    unsigned mPublicWorkers;
    unsigned mPrivateWorkers;
    ThreadPool mPublic;
    ThreadPool mPrivate;
};

TaskManager::TaskManager(std::uint8_t poolSize)
    // Without workers no request would ever run: one worker at least.
    : mPools(std::make_shared<Pools>(std::max<unsigned>(poolSize, 1))) {
    if (poolSize == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TaskManager: a pool size of 0 leaves no workers, using 1");
    }
}

TaskManager::~TaskManager() {
    close();
    mPools->join();
}

void TaskManager::close() {
    mPools->mPublic.close();
    mPools->mPrivate.close();
}

void TaskManager::join() {
    close();
    mPools->join();
}

unsigned TaskManager::publicWorkers() const { return mPools->mPublicWorkers; }
unsigned TaskManager::privateWorkers() const { return mPools->mPrivateWorkers; }

std::uint8_t TaskManager::poolSizeSetting() {
    const std::uint8_t kDefault = 6;
    const auto text = Vellum::Settings::getSettings().get_optional<std::string>("threadPoolSize");
    if (!text || text->empty() || text->size() > 3) return kDefault;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefault;
    }
    const int value = std::stoi(*text);
    return value <= 255 ? static_cast<std::uint8_t>(value) : kDefault;
}

void TaskManager::setLastTaskId(std::uint32_t id) {
    mTaskCounter = id;
    mCounterWrapped = true;
}

std::uint32_t TaskManager::getUniqueId() {
    for (;;) {
        const std::uint32_t id = ++mTaskCounter;
        // 0 means a refused request; after a wrap, ids still held by owners are taken.
        if (id == 0) {
            mCounterWrapped = true;
            continue;
        }
        if (mCounterWrapped && ownsTaskId(id)) continue;
        return id;
    }
}

ThreadPool& TaskManager::Pools::poolFor(const Task& task) {
    return task.isPrivate() && !mPrivate.closed() ? mPrivate : mPublic;
}

std::uint32_t TaskManager::post(CallType type, const std::string& uri, std::string body,
                                Callback callback) {
    if (uri.size() > kMaxUriBytes) return refuseLongUri(uri, std::move(callback));
    auto task = Task::create(getUniqueId(), type, uri, std::move(body), std::move(callback));
    if (!task) return 0;
    const std::uint32_t id = task->getId();
    if (!mPools->poolFor(*task).submit([this, task] { runTask(task); })) return 0;
    return id;
}

std::uint32_t TaskManager::refuseLongUri(const std::string& uri, Callback callback) {
    // Neither parsed nor looked up, and its body is not kept: answered as any other request,
    // on a worker.
    const std::uint32_t id = getUniqueId();
    const Header header(REQUEST_URL_TOO_LARGE, {}, refusedUriShown(uri), 0, {}, id);
    const bool queued = mPools->mPublic.submit([id, header, callback = std::move(callback)] {
        try {
            callback(id, RESPONSE, header, nullptr);
        } catch (...) {
            const auto text = describe(std::current_exception());
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "TaskManager: callback of task %u failed: %s", id, text.c_str());
        }
    });
    return queued ? id : 0;
}

void TaskManager::runTask(const std::shared_ptr<Task>& task) {
    // The last guard of a worker: nothing that escapes a request may end the process.
    try {
        // Refused on its way: it reaches no owner, changes no ownership and raises no event.
        if (route(*task) == FORBIDDEN) {
            handleResponse(task, Response(FORBIDDEN, {}, {}, {}));
            return;
        }
        Response answer = handleRequest(task);
        if (const auto later = answer.deferred()) {
            // The owner answers later: the worker is free meanwhile, and the rest of the task
            // runs on a worker again. Pools closed by then take no job: the stop drops it.
            std::weak_ptr<Pools> pools = mPools;
            later->then([this, pools, task](Response late) {
                const auto alive = pools.lock();
                if (!alive) return;
                alive->poolFor(*task).submit(
                    [this, task, late = std::move(late)]() mutable { finishTask(task, late); });
            });
            return;
        }
        finishTask(task, answer);
    } catch (...) {
        const auto text = describe(std::current_exception());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TaskManager: task %u failed: %s",
                     task->getId(), text.c_str());
    }
}

void TaskManager::finishTask(const std::shared_ptr<Task>& task, Response& answer) {
    try {
        handleResourceOwnership(task, answer);
        // The event leaves before the answer: a sender that waits for the answer before its
        // next change (a transfer reporting its progress) has its events reach the listeners
        // in the order it made them, whichever workers run the requests.
        // An event that fails to go out still leaves the answer to its sender, which may wait
        // on it before sending anything else.
        try {
            handleEvents(task, answer);
        } catch (...) {
            const auto text = describe(std::current_exception());
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "TaskManager: events of task %u failed: %s", task->getId(), text.c_str());
        }
        handleResponse(task, answer);
        task->dropBody();
    } catch (...) {
        const auto text = describe(std::current_exception());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TaskManager: task %u failed: %s",
                     task->getId(), text.c_str());
    }
}

bool TaskManager::owns(const std::string& uri) const { return ownerOf(uri) != 0; }

std::uint32_t TaskManager::ownerOf(const std::string& uri) const {
    const auto url = platform::Url::parse(uri);
    const auto owner = url ? findTask(resourcePath(*url), true) : nullptr;
    return owner ? owner->getId() : 0;
}

Status TaskManager::route(Task& task) const {
    const auto& url = task.getUrl();
    // What cannot be routed is refused as such on the road itself.
    if (url.scheme() != kPublicScheme || !PathParseUtil::isPlainPath(url.host() + url.path())) {
        return OK;
    }
    return admit(task);
}

std::pair<std::shared_ptr<Task>, Response> TaskManager::resolveRequestHandler(
    const std::shared_ptr<Task>& task) {
    const auto& url = task->getUrl();
    if (url.scheme() != kPublicScheme) {
        return {nullptr, Response::makeError(BAD_REQUEST, "Unsupported protocol: " + url.scheme())};
    }
    // A path that steps out of its node or hides a character nobody can type again is
    // refused before anything is looked up.
    if (!PathParseUtil::isPlainPath(url.host() + url.path())) {
        return {nullptr, Response::makeError(BAD_REQUEST, "Invalid path")};
    }
    // The owner that its look-up met: the one whose verdict let it through.
    if (task->isRouted()) {
        auto owner = task->getOwner();
        if (!owner) return {nullptr, Response(SERVICE_UNAVAILABLE, {}, {}, {})};
        return {std::move(owner), Response(OK, {}, {}, {})};
    }
    const std::string path = resourcePath(url);
    if (!path.empty() || task->getCallType() != POST) {
        return {nullptr, Response::makeError(NOT_FOUND, "Resource not found: " + path)};
    }
    const std::string name = ServerContract::parse(task->getBody());
    if (name.empty()) return {nullptr, Response::makeError(BAD_REQUEST, "Invalid contract")};
    return {nullptr, Response::makePost(OK, name)};
}

Response TaskManager::handleRequest(const std::shared_ptr<Task>& task) {
    auto resolved = resolveRequestHandler(task);
    if (!resolved.first) return std::move(resolved.second);
    const auto& owner = resolved.first;

    Header header(CUSTOM_STATUS, task->getUrl().toString(), task->getBody().size(), {},
                  task->getId());
    if (task->getCallback().hasRequester()) {
        header.mRequester = task->getCallback().requester();
        header.mFromClient = true;
    }
    const void* body = task->getBody().empty() ? nullptr : &task->getBody();
    try {
        return owner->getCallback()(owner->getId(), task->getCallType(), header, body);
    } catch (...) {
        return Response::makeError(INTERNAL_SERVER_ERROR, describe(std::current_exception()));
    }
}

void TaskManager::handleResourceOwnership(const std::shared_ptr<Task>& task, Response& answer) {
    const auto status = static_cast<std::uint64_t>(answer.status());
    switch (task->getCallType()) {
        case POST:
            if (status == TEMPORARY_REDIRECT) {
                answer = Response(CREATED, {}, answer.location(), {});
            } else if (status >= 200 && status <= 299 && !answer.location().empty()) {
                const Status result = ResourceManager::post(answer.location(), task);
                if (result == CREATED) {
                    answer.setLocation(task->getLocation());
                    answer.setError({});
                } else {
                    answer = Response(result, {}, task->getLocation(), {});
                }
            }
            break;
        case DEL: {
            // A path refused before routing released nothing: its refusal stands.
            if (!PathParseUtil::isPlainPath(task->getUrl().host() + task->getUrl().path())) break;
            const std::string path = resourcePath(task->getUrl());
            if (answer.status() == OK) {
                ResourceManager::del(getProtocol(task->getUrl().scheme()), path, task->getBody(),
                                     task->getOwner());
            }
            const std::string listeners = Vellum::getApiRoot() + "/EventListener/";
            if (path.find(listeners) != std::string::npos && path.size() > listeners.size()) {
                answer = Response(OK, {}, {}, {});
            }
            break;
        }
        default:
            break;
    }
}

void TaskManager::handleResponse(const std::shared_ptr<Task>& task, const Response& answer) {
    const Header header(answer.status(), answer.errorText(), task->getUrl().toString(),
                        answer.message().size(), answer.location(), task->getId());

    const auto status = answer.status();
    const bool success =
        status == OK || status == CREATED || status == ACCEPTED || status == NO_CONTENT;
    const LogLevel level = success ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR;
    // Only a line that passes the threshold is worth its text.
    if (Vellum::getDebugLevel() <= level) {
        std::ostringstream line;
        line << "[KDX RESPONSE] type: " << task->getCallType() << " status: " << status
             << " header: "
             << (header.valid() ? header.serialize(true)
                                : std::string("[invalid header, can't serialize]"));
        if (!answer.message().empty())
            line << " body: " << answer.message().substr(0, kLoggedBodyLength);
        ____debugOut(level, __FILE__, __LINE__, "%s", line.str().c_str());
    }

    const void* body = answer.message().empty() ? nullptr : &answer.message();
    try {
        task->getCallback()(task->getId(), RESPONSE, header, body);
    } catch (...) {
        const auto text = describe(std::current_exception());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TaskManager: callback of task %u failed: %s", task->getId(), text.c_str());
    }
}

void TaskManager::handleEvents(const std::shared_ptr<Task>& task, const Response& answer) {
    const auto type = task->getCallType();
    if (type != POST && type != PUT && type != DEL) return;
    std::lock_guard<std::mutex> guard(mEventsLock);
    const auto events = mEvents.lock();
    if (!events) return;
    const std::string uri = task->getUrl().toString();
    try {
        events->sendToListeners(
            uri, [&] { return Event::create(task->getBody(), type, uri, answer); }, false);
    } catch (...) {
        const auto text = describe(std::current_exception());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TaskManager: event of task %u failed: %s", task->getId(), text.c_str());
    }
}

void TaskManager::releaseRequester(const std::weak_ptr<const void>& requester) {
    auto owners = ResourceManager::releaseRequester(requester);
    if (owners.empty()) return;
    // One name after the other in the order of their URIs, as a DEL of each would go.
    std::vector<std::pair<std::string, std::shared_ptr<Task>>> released;
    released.reserve(owners.size());
    for (auto& owner : owners) released.emplace_back(releasedUri(*owner), std::move(owner));
    std::sort(released.begin(), released.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto shared = std::make_shared<decltype(released)>(std::move(released));
    if (!mPools->mPrivate.submit([this, shared] { endReleased(*shared); })) endReleased(*shared);
}

std::string TaskManager::releasedUri(const Task& owner) {
    const std::string text =
        publicProtocolPrefix() + platform::percentEncode(owner.getLocation(), [](char c) {
            return platform::isUnreservedOrSubDelim(c) || c == ':' || c == '@' || c == '/';
        });
    const auto url = platform::Url::parse(text);
    return url ? url->toString() : text;
}

void TaskManager::endReleased(
    const std::vector<std::pair<std::string, std::shared_ptr<Task>>>& released) {
    for (const auto& entry : released) {
        // Its subscriptions and its service end first; then whoever listens to the name
        // hears that it was deleted, as from a DEL that its owner approved.
        endOwners({entry.second});
        const std::string& uri = entry.first;
        std::lock_guard<std::mutex> guard(mEventsLock);
        // Another client booked the name since: it was not deleted for those who listen to it.
        const auto holder = findTask(entry.second->getLocation(), true);
        if (holder && holder->getCallback().hasRequester()) continue;
        const auto events = mEvents.lock();
        if (!events) continue;
        try {
            events->sendToListeners(
                uri, [&uri] { return Event::create({}, DEL, uri, Response(OK, {}, {}, {})); },
                false);
        } catch (...) {
            const auto text = describe(std::current_exception());
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "TaskManager: event of released %s failed: %s", uri.c_str(), text.c_str());
        }
    }
}

void TaskManager::setEventHandler(std::weak_ptr<EventHandler> events) {
    {
        std::lock_guard<std::mutex> guard(mEventsLock);
        mEvents = events;
    }
    setEventsNode(std::move(events));
}

void TaskManager::setServiceManager(std::weak_ptr<ServiceManagerBase> serviceManager) {
    setServiceManagerNode(std::move(serviceManager));
}

void TaskManager::sendEvents(const std::string& uri, const std::string& event, bool force) {
    std::lock_guard<std::mutex> guard(mEventsLock);
    const auto events = mEvents.lock();
    if (!events) return;
    try {
        events->send(uri, event, force);
    } catch (...) {
        const auto text = describe(std::current_exception());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TaskManager: event on %s failed: %s",
                     uri.c_str(), text.c_str());
    }
}

}  // namespace KDX
