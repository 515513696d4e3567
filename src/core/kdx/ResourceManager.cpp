#include "core/kdx/ResourceManager.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/Access.h"
#include "core/kdx/Node.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/ServiceManagerBase.h"
#include "core/kdx/Task.h"

#include <optional>
#include <vector>

namespace KDX {
namespace {

// Where an owned key lies from another key; none when apart.
std::optional<Access::Place> placeOf(const std::string& owned, const std::string& key) {
    if (owned == key) return Access::Place::At;
    const auto under = [](const std::string& longer, const std::string& shorter) {
        return longer.size() > shorter.size() && longer[shorter.size()] == '/' &&
               longer.compare(0, shorter.size(), shorter) == 0;
    };
    if (under(owned, key)) return Access::Place::Below;
    if (under(key, owned)) return Access::Place::Above;
    return std::nullopt;
}

// A booking names its own place: a POST to the bare scheme.
bool isBooking(const Task& task) {
    std::string path = task.getUrl().host() + task.getUrl().path();
    pathClamp(path);
    return task.getCallType() == POST && path.empty();
}

}  // namespace

ResourceManager::Protocol ResourceManager::getProtocol(const std::string& scheme) {
    if (scheme == kPublicScheme) return KELVOR;
    if (scheme == kEventListenerScheme) return EVENTLISTENER;
    return OTHER;
}

Status ResourceManager::post(const std::string& location, const std::shared_ptr<Task>& task) {
    if (!task) return NOT_IMPLEMENTED;
    std::string scheme = task->getUrl().scheme();
    std::string text = location;
    if (text.find("://") == std::string::npos) {
        if (!text.empty() && text.front() == '/') text = Vellum::getApiRoot() + text;
        text = scheme + "://" + text;
    }
    if (const auto url = platform::Url::parse(text)) {
        scheme = url->scheme();
        text = url->host() + url->path();
    }
    // Nobody could address or release such a location again, and ".." would name another.
    const bool plain = PathParseUtil::isPlainPath(text);
    pathClamp(text);
    task->setLocation(text);

    const bool booking = task->getCallback().hasRequester() && isBooking(*task);
    // A client's name is kept, addressed, checked and released in one form: a name that would
    // be stored otherwise than it was given (escaped, or read as a user, port or query) is
    // refused, or its owner could never find it again.
    const bool kept = !booking || text == location;
    const Status result =
        plain && kept ? take(getProtocol(scheme), Util::tolower(text), task, booking) : BAD_REQUEST;
    if (result != CREATED && scheme == kEventListenerScheme) {
        removeEventListener(task->getId(), {});
    }
    // Its client left while it was being made: a service made for it goes as well.
    if (result == SERVICE_UNAVAILABLE && !findTask(Util::tolower(text), true)) {
        removeService(text, {});
    }
    return result;
}

Status ResourceManager::post(Protocol protocol, const std::string& key,
                             const std::shared_ptr<Task>& task) {
    return take(protocol, key, task, false);
}

Status ResourceManager::take(Protocol protocol, const std::string& key,
                             const std::shared_ptr<Task>& task, bool booking) {
    if (protocol == OTHER) return BAD_REQUEST;
    const Callback& mine = task->getCallback();
    std::vector<std::pair<std::string, std::shared_ptr<Task>>> released;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Under the lock that the release of a closed client takes after its token expired: a
        // name completed later is refused here, one completed earlier is found there.
        if (mine.requesterGone()) return SERVICE_UNAVAILABLE;
        for (const auto& owner : mOwners) {
            const auto place = placeOf(owner.first, key);
            if (!place) continue;
            const auto verdict = Access::take(mine, owner.second->getCallback(), *place, booking);
            if (verdict == Access::Verdict::Refuse) return CONFLICT;
            if (verdict == Access::Verdict::Release) released.push_back(owner);
        }
        for (const auto& owner : released) mOwners.erase(owner.first);
        mOwners[key] = task;
    }
    // A client's names that a name of the service took are gone from here: their owners hear
    // of it as of a DEL that releases them, and their subscriptions and services end.
    std::vector<std::shared_ptr<Task>> ended;
    for (const auto& owner : released) {
        if (!owner.second->getCallback().hasRequester()) continue;
        tellReleased(owner.first, owner.second);
        ended.push_back(owner.second);
    }
    endOwners(ended);
    return CREATED;
}

void ResourceManager::tellReleased(const std::string& key, const std::shared_ptr<Task>& task) {
    const std::string uri =
        key.find("://") != std::string::npos ? key : publicProtocolPrefix() + key;
    const Header header(CUSTOM_STATUS, uri, 0, {}, 0);
    Response answer;
    try {
        answer = task->getCallback()(task->getId(), DEL, header, nullptr);
    } catch (const std::exception& e) {
        answer = Response::makeError(INTERNAL_SERVER_ERROR, e.what());
    }
    if (answer.status() != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ResourceManager: Forced sub node delete was denied by the owner");
    }
}

Status ResourceManager::admit(Task& request) const {
    const auto& url = request.getUrl();
    std::string key = Util::tolower(url.host() + url.path());
    pathClamp(key);
    const Callback& requester = request.getCallback();
    const CallType method = request.getCallType();
    const std::string& listeners = listenerPrefix();
    const auto isListener = [&listeners](const std::string& owned) {
        return owned.size() > listeners.size() &&
               owned.compare(0, listeners.size(), listeners) == 0;
    };
    const auto refused = [&](const std::pair<const std::string, std::shared_ptr<Task>>& owner,
                             Access::Place place) {
        return Access::request(requester, method, owner.second->getCallback(), place,
                               isListener(owner.first)) == Access::Verdict::Refuse;
    };
    std::lock_guard<std::mutex> guard(mLock);
    const auto routed = findOwner(key);
    request.setOwner(routed != mOwners.end() ? routed->second : nullptr);
    // The service's own requests go where they are sent.
    if (!requester.hasRequester()) return OK;
    if (routed != mOwners.end() &&
        refused(*routed, routed->first == key ? Access::Place::At : Access::Place::Above)) {
        return FORBIDDEN;
    }
    // A DEL releases whatever is owned below its name too.
    if (method == DEL) {
        for (const auto& owner : mOwners) {
            if (placeOf(owner.first, key) == Access::Place::Below &&
                refused(owner, Access::Place::Below)) {
                return FORBIDDEN;
            }
        }
    }
    return OK;
}

const std::string& ResourceManager::listenerPrefix() const {
    std::call_once(mListenerPrefixMade, [this] {
        mListenerPrefix = Util::tolower(Vellum::getApiRoot()) + "/eventlistener/";
    });
    return mListenerPrefix;
}

std::shared_ptr<Task> ResourceManager::findTask(const std::string& path, bool exact) const {
    const std::string key = Util::tolower(path);
    std::lock_guard<std::mutex> guard(mLock);
    if (exact) {
        const auto owner = mOwners.find(key);
        return owner != mOwners.end() ? owner->second : nullptr;
    }
    const auto owner = findOwner(key);
    return owner != mOwners.end() ? owner->second : nullptr;
}

ResourceManager::Owners::const_iterator ResourceManager::findOwner(const std::string& key) const {
    const auto owner = mOwners.find(key);
    if (owner != mOwners.end()) return owner;

    const auto url = platform::Url::parse(publicProtocolPrefix() + key);
    if (!url || url->host().empty()) return mOwners.end();
    const std::string& host = url->host();
    std::string candidate = host + url->path();
    for (;;) {
        const auto it = mOwners.find(candidate);
        if (it != mOwners.end()) return it;
        const auto slash = candidate.rfind('/');
        if (slash == std::string::npos) return mOwners.end();
        candidate.resize(slash);
        if (candidate == host) return mOwners.find(candidate);
    }
}

std::uint32_t ResourceManager::get(Protocol protocol, const std::string& path) const {
    if (protocol == OTHER) return 0;
    const auto task = findTask(path, false);
    return task ? task->getId() : 0;
}

std::shared_ptr<Task> ResourceManager::get(std::uint32_t taskId) const {
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& owner : mOwners) {
        if (owner.second->getId() == taskId) return owner.second;
    }
    return nullptr;
}

bool ResourceManager::ownsTaskId(std::uint32_t taskId) const { return get(taskId) != nullptr; }

Status ResourceManager::del(Protocol protocol, const std::string& path, const std::string& body) {
    if (protocol == OTHER) return BAD_REQUEST;
    return release(path, body, nullptr);
}

Status ResourceManager::del(Protocol protocol, const std::string& path, const std::string& body,
                            const std::shared_ptr<Task>& routed) {
    if (protocol == OTHER) return BAD_REQUEST;
    // Approved by nobody: nothing to release.
    if (!routed) return OK;
    return release(path, body, routed.get());
}

Status ResourceManager::release(const std::string& path, const std::string& body,
                                const Task* routed) {
    std::string key = Util::tolower(path);
    pathClamp(key);
    std::shared_ptr<Task> owner;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = mOwners.find(key);
        if (found == mOwners.end()) return OK;
        // Another owner took the name while the DEL was on its way: it was not asked.
        if (routed && found->second.get() != routed) return OK;
        owner = found->second;
    }
    // The server's own node stays its own until the process ends.
    if (owner->getCallback().permanent()) return OK;
    removeResource(owner, body);

    std::vector<std::pair<std::string, std::shared_ptr<Task>>> below;
    {
        const std::string prefix = key + "/";
        std::lock_guard<std::mutex> guard(mLock);
        // The names below are those of an owner that took the name meanwhile.
        const auto now = mOwners.find(key);
        if (now != mOwners.end() && now->second != owner) return OK;
        for (const auto& entry : mOwners) {
            if (entry.first.size() > prefix.size() &&
                entry.first.compare(0, prefix.size(), prefix) == 0) {
                below.push_back(entry);
            }
        }
    }
    for (const auto& entry : below) {
        tellReleased(entry.first, entry.second);
        removeResource(entry.second, body);
    }
    return OK;
}

void ResourceManager::removeResource(const std::shared_ptr<Task>& task, const std::string& body) {
    if (!task) return;
    removeEventListener(task->getId(), body);
    std::shared_ptr<ServiceManagerBase> serviceManager;
    {
        std::lock_guard<std::mutex> guard(mReferencesLock);
        serviceManager = mServiceManager.lock();
    }
    if (serviceManager && !serviceManager->delService(task->getLocation(), body)) return;
    std::lock_guard<std::mutex> guard(mLock);
    for (auto it = mOwners.begin(); it != mOwners.end(); ++it) {
        if (it->second == task) {
            mOwners.erase(it);
            break;
        }
    }
}

std::vector<std::shared_ptr<Task>> ResourceManager::releaseRequester(
    const std::weak_ptr<const void>& requester) {
    std::vector<std::shared_ptr<Task>> owned;
    std::lock_guard<std::mutex> guard(mLock);
    for (auto it = mOwners.begin(); it != mOwners.end();) {
        if (it->second->getCallback().isFrom(requester)) {
            owned.push_back(it->second);
            it = mOwners.erase(it);
        } else {
            ++it;
        }
    }
    return owned;
}

void ResourceManager::endOwners(const std::vector<std::shared_ptr<Task>>& owners) {
    for (const auto& task : owners) {
        removeEventListener(task->getId(), {});
        // An empty body lets every service go.
        removeService(task->getLocation(), {});
    }
}

void ResourceManager::removeEventListener(std::uint32_t taskId, const std::string& body) {
    std::shared_ptr<EventHandler> events;
    {
        std::lock_guard<std::mutex> guard(mReferencesLock);
        events = mEvents.lock();
    }
    if (events) events->delTask(taskId, body);
}

bool ResourceManager::removeService(const std::string& location, const std::string& body) {
    std::shared_ptr<ServiceManagerBase> serviceManager;
    {
        std::lock_guard<std::mutex> guard(mReferencesLock);
        serviceManager = mServiceManager.lock();
    }
    return serviceManager ? serviceManager->delService(location, body) : true;
}

void ResourceManager::setEventsNode(std::weak_ptr<EventHandler> events) {
    std::lock_guard<std::mutex> guard(mReferencesLock);
    mEvents = std::move(events);
}

void ResourceManager::setServiceManagerNode(std::weak_ptr<ServiceManagerBase> serviceManager) {
    std::lock_guard<std::mutex> guard(mReferencesLock);
    mServiceManager = std::move(serviceManager);
}

}  // namespace KDX
