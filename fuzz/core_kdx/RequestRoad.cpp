// A client's request URI on its way: the owner registry's look-up of the longest owned prefix,
// the events node's check against the subscriptions, and the resource tree's search. Each
// answers as the plain per-prefix and per-subscription reading of the same URI does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "core/common/StringConversions.h"
#include "core/kdx/Events.h"
#include "core/kdx/Node.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/ResourceManager.h"
#include "core/kdx/ServerNode.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"
#include "platform/url/Url.h"

namespace {

const char* const kOwned[] = {"kdx", "kdx/devices", "kdx/devices/123/logbook", "foo", "foo/b/b"};
const char* const kSubscribed[] = {"kelvor://KDX/ConnectedDevices", "KDX/ConnectedDevices/x",
                                   "/ConnectedDevices", "ConnectedDevices/a/b"};

struct Road {
    KDX::ResourceManager registry;
    std::shared_ptr<KDX::Node> top = std::make_shared<KDX::Node>();
    std::shared_ptr<KDX::Events> events;
    // The subscriptions the events node took.
    std::vector<std::string> subscribed;

    Road() {
        std::uint32_t id = 1;
        for (const char* key : kOwned) {
            registry.post(KDX::ResourceManager::KELVOR, key,
                          KDX::Task::create(id++, KDX::POST, "kelvor://", "", KDX::Callback()));
        }
        const auto root = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("KDX", nullptr);
        top->createChild(root);
        root->createChild(
            std::make_shared<KDX::ServerNode<KDX::JsonBody>>("ConnectedDevices", nullptr));
        events = std::make_shared<KDX::Events>(nullptr, std::weak_ptr<KDX::TaskManager>(),
                                               std::weak_ptr<KDX::LT::LatticeBase>());
        root->createChild(events);
        for (const char* uri : kSubscribed) {
            ltjson::Json::map request;
            request["Uri"] = uri;
            const std::string body = ltjson::Json(request).dump();
            const auto answer = events->callback(
                1, KDX::POST,
                KDX::Header(KDX::CUSTOM_STATUS, "kelvor://KDX/EventListener", body.size(), {},
                            id++),
                &body);
            if (answer.status() == KDX::OK) subscribed.emplace_back(uri);
        }
    }
};

// The subscription matches as read per subscription.
bool matches(const std::string& uri, const std::string& subscribed) {
    if (subscribed == uri) return true;
    const auto url = platform::Url::parse(uri);
    if (!url) return false;
    const std::string hostPath = url->host() + url->path();
    if (uri.find('?') != std::string::npos && subscribed == url->scheme() + "://" + hostPath) {
        return true;
    }
    const std::string& path = url->path();
    return subscribed == hostPath || subscribed == path ||
           (!path.empty() && path.front() == '/' && subscribed == path.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Road road;
    const std::string uri(reinterpret_cast<const char*>(data), size);
    // Refused at the door.
    if (uri.size() > KDX::kMaxUriBytes) return 0;

    bool listened = false;
    for (const auto& subscribed : road.subscribed) {
        listened = listened || matches(uri, subscribed);
    }
    if (road.events->hasListener(uri) != listened) __builtin_trap();

    const auto task = KDX::Task::create(1000, KDX::GET, uri, "", KDX::Callback());
    if (!task) return 0;
    road.registry.admit(*task);
    const auto& url = task->getUrl();
    std::string key = url.host() + url.path();
    KDX::pathClamp(key);
    // The longest owned prefix, tried one by one (short inputs only: that is quadratic). The
    // owned keys are in lower case, and a prefix is looked up as it is.
    if (key.size() <= 4096) {
        const std::string lowered = Util::tolower(key);
        auto expected = road.registry.findTask(lowered, true);
        const auto reparsed = platform::Url::parse(KDX::publicProtocolPrefix() + lowered);
        if (!expected && reparsed && !reparsed->host().empty()) {
            std::string candidate = reparsed->host() + reparsed->path();
            for (;;) {
                if (candidate == Util::tolower(candidate) &&
                    (expected = road.registry.findTask(candidate, true))) {
                    break;
                }
                const auto slash = candidate.rfind('/');
                if (slash == std::string::npos || slash < reparsed->host().size()) break;
                candidate.resize(slash);
            }
        }
        if (road.registry.findTask(key, false) != expected) __builtin_trap();
    }
    road.top->findChild(key, true);
    return 0;
}
