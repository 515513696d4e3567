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
#include <random>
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

// The prime 2^61 - 1: a product of two residues reduces with shifts.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    std::uint64_t folded = static_cast<std::uint64_t>(product & kPrime) +
                           static_cast<std::uint64_t>(product >> 61);
    if (folded >= kPrime) folded -= kPrime;
    return folded;
}

// A base drawn for each registry: nobody chooses keys that collide.
std::uint64_t drawBase() {
    std::random_device device;
    const std::uint64_t drawn = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return (1u << 16) + drawn % (kPrime - (1u << 17));
}

}  // namespace

std::size_t ResourceManager::Owners::Hash::operator()(const std::string& key) const {
    *counted += key.size();
    return std::hash<std::string>()(key);
}

ResourceManager::Owners::Owners() : mBase(drawBase()), mMap(0, Hash{&mHashed}) {}

std::uint64_t ResourceManager::Owners::step(std::uint64_t hash, char c) const {
    ++mHashed;
    const std::uint64_t next = mulMod(hash, mBase) + static_cast<unsigned char>(c) + 1;
    return next >= kPrime ? next - kPrime : next;
}

std::uint64_t ResourceManager::Owners::polynomial(const std::string& text) const {
    std::uint64_t hash = 0;
    for (const char c : text) hash = step(hash, c);
    return hash;
}

const ResourceManager::Owners::Entry* ResourceManager::Owners::find(const std::string& key) const {
    const auto found = mMap.find(key);
    return found != mMap.end() ? &*found : nullptr;
}

const ResourceManager::Owners::Entry* ResourceManager::Owners::longest(
    const std::string& text, std::size_t shortest) const {
    if (mMap.empty()) return nullptr;
    // The hash of each prefix that may be owned, in one pass: the whole text, and every one
    // that ends before a '/' from `shortest` on.
    std::vector<std::pair<std::size_t, std::uint64_t>> prefixes;
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i >= shortest) prefixes.emplace_back(i, hash);
        hash = step(hash, text[i]);
    }
    prefixes.emplace_back(text.size(), hash);
    for (auto prefix = prefixes.rbegin(); prefix != prefixes.rend(); ++prefix) {
        const auto range = mByHash.equal_range(prefix->second);
        for (auto it = range.first; it != range.second; ++it) {
            const std::string& key = it->second->first;
            if (key.size() == prefix->first && text.compare(0, key.size(), key) == 0) {
                return it->second;
            }
        }
    }
    return nullptr;
}

void ResourceManager::Owners::assign(const std::string& key, const std::shared_ptr<Task>& task) {
    const auto placed = mMap.insert_or_assign(key, task);
    if (placed.second) mByHash.emplace(polynomial(key), &*placed.first);
}

void ResourceManager::Owners::unindex(const Entry& entry) {
    const auto range = mByHash.equal_range(polynomial(entry.first));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == &entry) {
            mByHash.erase(it);
            return;
        }
    }
}

void ResourceManager::Owners::erase(const std::string& key) {
    const auto found = mMap.find(key);
    if (found == mMap.end()) return;
    unindex(*found);
    mMap.erase(found);
}

ResourceManager::Owners::Map::const_iterator ResourceManager::Owners::erase(
    Map::const_iterator entry) {
    unindex(*entry);
    return mMap.erase(entry);
}

std::size_t ResourceManager::hashedBytes() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mOwners.hashedBytes();
}

ResourceManager::Protocol ResourceManager::getProtocol(const std::string& scheme) {
    if (scheme == kPublicScheme) return KELVOR;
    if (scheme == kEventListenerScheme) return EVENTLISTENER;
    return OTHER;
}

Status ResourceManager::post(const std::string& location, const std::shared_ptr<Task>& task) {
    if (!task) return NOT_IMPLEMENTED;
    // A name longer than any URI may be is neither parsed nor compared with another.
    if (location.size() > kMaxUriBytes) return REQUEST_URL_TOO_LARGE;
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
        mOwners.assign(key, task);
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
    const auto* routed = findOwner(key);
    request.setOwner(routed ? routed->second : nullptr);
    // The service's own requests go where they are sent.
    if (!requester.hasRequester()) return OK;
    if (routed &&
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
    const auto* owner = exact ? mOwners.find(key) : findOwner(key);
    return owner ? owner->second : nullptr;
}

const ResourceManager::Owners::Entry* ResourceManager::findOwner(const std::string& key) const {
    if (const auto* owner = mOwners.find(key)) return owner;
    const auto url = platform::Url::parse(publicProtocolPrefix() + key);
    if (!url || url->host().empty()) return nullptr;
    // The path and each of its prefixes down to the host.
    return mOwners.longest(url->host() + url->path(), url->host().size());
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
        const auto* found = mOwners.find(key);
        if (!found) return OK;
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
        const auto* now = mOwners.find(key);
        if (now && now->second != owner) return OK;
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
