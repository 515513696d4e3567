/*
 * Brings the device middleware up from the settings, gives requests a client to reach it with, and
 * takes both down again in order. Requests from the REST handlers go through forward to sync,
 * which turns a URI into a middleware path; sync, doSync and streamResourceRequest check
 * mInitialized, then hold mClientMutex shared while the client works. In the other direction the
 * client calls notify, which hands events to the task manager, and routingTableNotify, which runs
 * the device callbacks under mCallbacksMutex. Objects tied to an execution context are made and
 * freed there through onContext, so shutdown has to run before lattice::shutdown.
 */
#include "lattice/glue/Lattice.h"

#include <cstring>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/common/Version.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/TaskManager.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/glue/Debuglog.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/services/LatticeServicesInstance.h"
#include "lattice/middleware/services/LaunchableModule.h"
#include "lattice/middleware/services/StartupClient.h"
#include "platform/ltport/LtPort.h"
#include "platform/url/Url.h"

namespace KDX {
namespace LT {

std::atomic<bool> Lattice::sLtInitialized{false};

namespace {

constexpr std::uint8_t kServicesContext = lattice::LT_CONTEXT_APPLICATION;
constexpr std::uint8_t kClientContext = lattice::LT_CONTEXT_KDX;
// REST forwarding keeps to this whatever latticeTimeoutMS says.
constexpr unsigned long kForwardTimeoutMs = 3000;
// Ends with a null pointer because startupCommand is given no count; a further module name goes
// before it.
const char* const kModules[] = {lattice::services::LatticeServicesInstance::LAUNCHABLE_NAME,
                                nullptr};
const char* const kLatticeSegment = "/Lattice";

// Runs f on the thread of the execution context and waits for it; on the calling thread when
// the middleware is down or the context is gone, since nothing can then race with it.
template <typename F>
void onContext(std::uint8_t context, F f) {
    lattice::Lattice& instance = lattice::Lattice::getInstance();
    // A caller already on the wanted context runs f directly: posting the call and waiting for it
    // there would block the very thread that has to run it.
    if (instance.isInitialized() && instance.getCurrentContextId() != context) {
        lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(context, f, false);
        // A call that was not run falls through to f below, so f still runs once, on this thread.
        if (call.wasRun()) return;
    }
    f();
}

Response noClient() { return Response(INTERNAL_SERVER_ERROR, {}, {}, {}); }

Response notRunning() {
    return Response(SERVICE_UNAVAILABLE, {}, {}, "The lattice middleware is not running");
}

// Fills the middleware's tables from the settings; a missing or unreadable key gives the
// default.
lattice::Config readConfig(const boost::property_tree::ptree& settings, long timeoutMs) {
    const auto value = [&settings](const char* key, long fallback) {
        return settings.get<long>(key, fallback);
    };
    // Keeps the low 16 bits of the setting and adds the growing flag, so the number is a starting
    // size and not a hard limit. Values are cut, not clamped: 70000 becomes 4464 before the flag
    // is added.
    const auto growing = [&value](const char* key, long fallback) {
        return static_cast<lattice::Config::PoolSize>(
            static_cast<std::uint16_t>(value(key, fallback)) | lattice::Config::kPoolSizeGrowing);
    };
    // Keeps the low eight bits without clamping: 255 stays 255, while 300 becomes 44.
    const auto low8 = [&value](const char* key, long fallback) {
        return static_cast<std::uint8_t>(value(key, fallback));
    };
    // The mask drops the bits outside the limit and no growing flag is added, unlike in growing
    // above.
    const auto low15 = [&value](const char* key, long fallback) {
        return static_cast<std::uint16_t>(value(key, fallback) &
                                          lattice::Config::kPoolSizeLimitMask);
    };
    const auto word = [&value](const char* key, long fallback) {
        return static_cast<std::uint16_t>(value(key, fallback));
    };
    lattice::Config config;
    config.mClientRegistrySize = growing("latticeClientRegistrySize", 2048);
    config.mProviderRegistrySize = growing("latticeProviderRegistrySize", 2048);
    config.mClientSubscriptionRegistrySize = growing("latticeClientSubscriptionRegistrySize", 1024);
    config.mPathParameterCacheSize = growing("latticePathParameterSize", 1024);
    config.mTimerPoolSize = low8("latticeTimerPoolSize", 16);
    config.mTimedDpcPoolSize = low8("latticeTimedDpcPoolSize", 16);
    config.mStreamPoolSize = low15("latticeStreamPool", 4);
    config.mRoutingTableSize = low15("latticeRoutingTable", 64);
    config.mIpConnectionPoolSize = low15("latticeIPConnectionPool", 4);
    config.mMaxCommThreadEvents = low8("latticeMaxCommThreadEvents", 64);
    config.mMaxSendRequests = low8("latticeMaxSendRequests", 20);
    config.mMaxReceiveRequests = low8("latticeMaxReceiveRequests", 16);
    config.mBufferPoolSmallCount = word("latticeBufferPoolSmallCount", 256);
    config.mBufferPoolSmallSize = word("latticeBufferPoolSmallSize", 32);
    config.mBufferPoolMediumCount = word("latticeBufferPoolMediumCount", 120);
    config.mBufferPoolMediumSize = word("latticeBufferPoolMediumSize", 64);
    config.mBufferPoolLargeCount = word("latticeBufferPoolLargeCount", 32);
    config.mBufferPoolLargeSize = word("latticeBufferPoolLargeSize", 128);
    config.mMaxBufferPoolCount = low8("latticeMaxBufferPool", 8);
    config.mCommReceiveBufferCount = low8("latticeCommunicationReceiveBuffers", 8);
    // The middleware's field has 16 bits, so only timeouts up to 65535 ms arrive unchanged; the
    // resource client made in init gets the same setting in full width.
    config.mDefaultTimeoutMs = static_cast<std::uint16_t>(timeoutMs);
    config.mCommThreadStackDepth = 640;
    config.mIpReceiverStackDepth = 512;
    config.mSerialReceiverStackDepth = 384;
    // Listening sockets stay on loopback unless the settings name another local address.
    const std::string bind = settings.get<std::string>("latticeBindAddress", "");
    // The strict comparison leaves room for the terminating zero, which the copy of size() + 1
    // bytes includes. An address that does not fit is ignored as a whole, not cut short, and the
    // default stays in force.
    if (!bind.empty() && bind.size() < sizeof(config.mBindAddress)) {
        std::memcpy(config.mBindAddress, bind.c_str(), bind.size() + 1);
    }
    return config;
}

}  // namespace

Lattice::Lattice(const Server* server, std::weak_ptr<TaskManager> taskManager)
    : LatticeBase(server), mTaskManager(std::move(taskManager)) {
    // The destructor does not run for an object whose constructor throws, so the teardown has to
    // be done here.
    try {
        init();
    } catch (...) {
        // What init made so far goes as in the destructor, then the caller sees the failure.
        clearInterfaces();
        if (mInitialized && sLtInitialized) {
            shutdown();
            lattice::shutdown();
            sLtInitialized = false;
        }
        throw;
    }
}

// The routes' adapters go first, while the middleware is still up. shutdown then frees the
// providers, client and services on their own contexts, which it can do only before
// lattice::shutdown. With the middleware down, that whole branch is skipped and no unregister
// callback runs.
Lattice::~Lattice() {
    clearInterfaces();
    if (sLtInitialized) {
        shutdown();
        lattice::shutdown();
    }
    sLtInitialized = false;
    // Left over only on a node that never came up, or with the middleware already down: no
    // context can run them any more.
    mProviders.clear();
}

// Each stage relies on the one before: middleware, service instance, start command, client, and
// last the routing-table subscription. An exception leaves through the constructor, which undoes
// what was made.
void Lattice::init() {
    LtDebugOutSetHook(&KDXLtDebugOut);
    const boost::property_tree::ptree& settings = Vellum::Settings::getSettings();
    const std::string serial = settings.get<std::string>("latticeSerial", "ECSD00000000");
    const long timeoutMs = settings.get<long>("latticeTimeoutMS", 3000);
    if (!sLtInitialized) {
        const lattice::Config config = readConfig(settings, timeoutMs);
        // A crash dump of this run is kept beside the data until the next start prints it.
        const std::string dataDirectory = Vellum::getDataDirectory().string();
        LtSetCrashDumpFolder(dataDirectory.c_str());
        const lattice::Result result =
            lattice::initialize(serial.c_str(), config, &lattice::LtMetadata, nullptr);
        if (result != lattice::kOk) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Lattice: the middleware could not be brought up (%u); device access "
                         "through it is off",
                         static_cast<unsigned>(result));
            // Returning here leaves mInitialized false and mClient empty, so construction succeeds
            // and requests are answered with 503.
            return;
        }
        sLtInitialized = true;
    }
    // Also reached when the middleware was already up in this process; its tables then keep their
    // sizes, as readConfig is not called again.
    mInitialized = true;

    onContext(kServicesContext, [this] {
        // Reset first, because a plain assignment would construct the new instance while the old
        // one still exists.
        mServices.reset();
        mServices = std::make_unique<lattice::services::LatticeServicesInstance>();
    });
    const lattice::Result started = lattice::services::startupCommand(
        kServicesContext, kModules, lattice::MODULE_COMMAND_START);
    // A failed start is only logged: the node stays initialized and still gets its client.
    if (started != lattice::kOk) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Lattice: the built-in services did not start (%u)",
                     static_cast<unsigned>(started));
    }
    const bool busyState = settings.get<bool>("busyStateEnabled", false);
    std::unique_ptr<ltclient::ResourceClient> client;
    // The lambda may capture locals by reference since onContext returns only after it has run.
    // The two callbacks given to the client capture this, so the client must not outlive the node.
    onContext(kClientContext, [&] {
        client = std::make_unique<ltclient::ResourceClient>(
            serial, Vellum::getDataDirectory().string(), Vellum::getVersionString(), serial,
            static_cast<unsigned long>(timeoutMs), kClientContext,
            [this](std::uint32_t, const ltjson::Json& notification) { notify(notification); },
            [this](const std::string& device, std::uint8_t latticeId, std::uint8_t type) {
                routingTableNotify(device, latticeId, type);
            },
            Vellum::getApiRoot(), busyState);
    });
    // Declared outside the locked block so that the old client is destroyed after the lock is
    // released. Waiting for the client context with the lock held could deadlock if that thread
    // were itself waiting for mClientMutex.
    std::unique_ptr<ltclient::ResourceClient> previous;
    {
        std::unique_lock<std::shared_mutex> lock(mClientMutex);
        previous = std::move(mClient);
        mClient = std::move(client);
    }
    if (previous) onContext(kClientContext, [&previous] { previous.reset(); });
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    // Subscribing comes after the client is stored, so a route change reported at once already
    // finds it in place.
    mClient->subscribeRoutingTable();
}

// Can be called more than once: the first call empties mProviders, mClient and mServices, and a
// later one, such as the destructor's, finds nothing left to do.
void Lattice::shutdown() {
    for (auto& provider : mProviders) {
        // Unregistering comes before the object is freed, so the callback can still use it. The
        // function is empty for a provider added to a node that did not come up.
        if (provider.second) provider.second();
        auto& object = provider.first.object;
        const int context = provider.first.executionContext;
        // A negative context means the provider is bound to none, and it is freed on the calling
        // thread.
        if (context >= 0) {
            onContext(static_cast<std::uint8_t>(context), [&object] { object.reset(); });
        } else {
            object.reset();
        }
    }
    mProviders.clear();
    std::unique_ptr<ltclient::ResourceClient> client;
    {
        // Waits for the requests that still run on it.
        std::unique_lock<std::shared_mutex> lock(mClientMutex);
        client = std::move(mClient);
    }
    if (client) onContext(kClientContext, [&client] { client.reset(); });
    if (mServices) {
        // The modules are deinitialized while the services instance still exists; only then is it
        // freed on its own context.
        lattice::services::startupCommand(kServicesContext, kModules,
                                          lattice::MODULE_COMMAND_DEINITIALIZE);
        onContext(kServicesContext, [this] { mServices.reset(); });
    }
}

// Must not be called from within a request on the same thread: the exclusive lock waits for the
// shared one that request holds. A later shutdown finds no client and skips that step.
void Lattice::deleteResourceClient() {
    std::unique_ptr<ltclient::ResourceClient> client;
    {
        std::unique_lock<std::shared_mutex> lock(mClientMutex);
        client = std::move(mClient);
    }
    client.reset();
}

bool Lattice::addProvider(OwnedProvider provider, std::function<void()> registerCallback,
                          std::function<void()> unregisterCallback) {
    if (!mInitialized) {
        // Its callbacks would find no context to run on and count as done.
        mProviders.emplace_back(std::move(provider), std::function<void()>());
        return true;
    }
    // Stored before registering, so the unregister callback is already in place for shutdown even
    // if registerCallback throws. mProviders has no lock, so calls must not overlap each other or
    // shutdown.
    mProviders.emplace_back(std::move(provider), std::move(unregisterCallback));
    if (registerCallback) registerCallback();
    return true;
}

// routingTableNotify holds the same mutex while a callback runs, so once this returns the former
// callbacks are neither running nor called again. Empty functions switch the reports off.
void Lattice::setCallbacks(DeviceCallback connected, DeviceCallback disconnected) {
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    mConnected = std::move(connected);
    mDisconnected = std::move(disconnected);
}

Response Lattice::sync(ltclient::Operation op, const std::string& serial, const std::string& uri,
                       const std::string& body, unsigned long timeoutMs, bool critical) {
    if (!mInitialized) return notRunning();
    const std::string prefix = serial.empty() ? std::string() : "/net/" + serial;
    std::string path = uri;
    auto url = platform::Url::parse(uri);
    // A URI that does not parse by itself is tried again behind the public protocol prefix; if
    // that fails too, it is used exactly as given.
    if (!url) url = platform::Url::parse(publicProtocolPrefix() + uri);
    if (url) {
        path = url->toString(platform::Url::kPath | platform::Url::kQuery);
        const std::string segment = kLatticeSegment;
        if (url->host() == Vellum::getApiRoot() && path.compare(0, segment.size(), segment) == 0) {
            path = path == segment ? "/" : path.substr(segment.size());
        }
    }
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    if (!mClient) return noClient();
    return mClient->syncRequest(op, prefix + path, body, timeoutMs, critical);
}

// The number is cast unchecked and must be a value of ltclient::Operation. The timeout narrows
// where unsigned long has 32 bits.
Response Lattice::sync(int operation, const std::string& serial, const std::string& uri,
                       const std::string& body, std::uint64_t timeoutMs, bool critical) {
    return sync(static_cast<ltclient::Operation>(operation), serial, uri, body,
                static_cast<unsigned long>(timeoutMs), critical);
}

// Unlike sync, this parses no URI, adds no serial and always marks the request critical.
Response Lattice::doSync(ltclient::Operation op, const std::string& path, const std::string& body,
                         unsigned long timeoutMs) {
    if (!mInitialized) return notRunning();
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    if (!mClient) return noClient();
    return mClient->syncRequest(op, path, body, timeoutMs, true);
}

// The shared lock lasts for the whole stream, so replacing or freeing the client waits until a
// long transfer has ended.
Status Lattice::streamResourceRequest(ltclient::Operation op, const std::string& path,
                                      const std::string& body, std::vector<std::uint8_t>& data,
                                      unsigned long timeoutMs, StreamFunction callback,
                                      bool keepPartial) {
    if (!mInitialized) return SERVICE_UNAVAILABLE;
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    if (!mClient) return INTERNAL_SERVER_ERROR;
    return mClient->streamResourceRequest(op, path, body, data, timeoutMs, std::move(callback),
                                          keepPartial);
}

// Needs no check of mInitialized: a node that did not come up has no client, and the report is
// dropped.
void Lattice::deviceDiscovered(const std::string& serial, ConnectionType type) {
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    if (mClient) mClient->deviceDiscovered(serial, type);
}

bool Lattice::updateConnectionType(const std::string& serial, ConnectionType type) {
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    return mClient && mClient->updateConnectionType(serial, type);
}

Response Lattice::subscribeBusyState(const std::string& serial) {
    std::shared_lock<std::shared_mutex> lock(mClientMutex);
    // Only the client is checked, so a node that never came up answers 500 here, not the 503 that
    // sync gives.
    if (!mClient) return noClient();
    return mClient->subscribeBusyState(serial);
}

void Lattice::notify(const ltjson::Json& notification) {
    // The locked pointer keeps the task manager alive until sendEvents returns; once it is gone,
    // notifications are dropped. A "Uri" that is not a string is sent as an empty one.
    const auto taskManager = mTaskManager.lock();
    if (!taskManager) return;
    const ltjson::Json& uri = notification["Uri"];
    taskManager->sendEvents(uri.type() == ltjson::Json::STRING ? uri.string_value() : std::string(),
                            notification.dump(), true);
}

void Lattice::routingTableNotify(const std::string& serial, std::uint8_t latticeId,
                                 std::uint8_t notificationType) {
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    switch (notificationType) {
        case 0:
            if (mConnected) mConnected(serial, latticeId);
            break;
        case 1:
        case 2:
            if (mDisconnected) mDisconnected(serial, latticeId);
            break;
        default:
            break;
    }
}

// The serial is empty because a device is addressed within the URI itself, by a /net/ part after
// the node's prefix.
Response Lattice::forward(ltclient::Operation op, const Header& header, const std::string& body) {
    return sync(op, std::string(), header.mUri + header.getQuery(true), body, kForwardTimeoutMs,
                true);
}

// This handler and the three below differ only in the operation; the body is passed on even for
// GET and DELETE.
Response Lattice::get(const Header& header, const std::string& body) {
    return forward(ltclient::Operation::GET, header, body);
}

Response Lattice::put(const Header& header, const std::string& body) {
    return forward(ltclient::Operation::PUT, header, body);
}

Response Lattice::post(const Header& header, const std::string& body) {
    return forward(ltclient::Operation::POST, header, body);
}

Response Lattice::del(const Header& header, const std::string& body) {
    return forward(ltclient::Operation::DELETE, header, body);
}

}  // namespace LT
}  // namespace KDX
