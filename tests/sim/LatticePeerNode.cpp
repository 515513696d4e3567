/*
 * Runs a simulated device as a middleware node in a process of its own, until SIGTERM, SIGINT or
 * the end of its parent. runLatticePeer parses the options and blocks the signals, then either
 * answers raw echo requests or initializes the middleware and takes a PeerNode through mount,
 * link, announcing and stop, in that order. The resources live on middleware contexts, while an
 * announcer thread and a route worker share one mutex, one condition variable and the stop flag. A
 * dropped route is closed and linked again by the worker, with the mounted resources left in
 * place.
 */
#include "LatticePeerNode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "SimActivity.h"
#include "SimBypass.h"
#include "SimClient.h"
#include "SimDescriptors.h"
#include "SimDevice.h"
#include "SimFileSystem.h"
#include "SimFirmwareScript.h"
#include "SimFlashImage.h"
#include "SimFlasher.h"
#include "SimGnss.h"
#include "SimIdentity.h"
#include "SimKofTransfer.h"
#include "SimLogbook.h"
#include "SimMetadata.h"
#include "SimPlannedMoves.h"
#include "SimPlugin.h"
#include "SimPoi.h"
#include "SimRoutes.h"
#include "SimSettings.h"
#include "SimSleep.h"
#include "SimSportMode.h"
#include "SimSystemEvent.h"
#include "SimUpdate.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/services/InternalServices.h"
#include "lattice/middleware/services/LatticeServicesInstance.h"
#include "lattice/middleware/services/StartupClient.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/TcpIpServer.h"

namespace lattice::peer {
namespace {

// The providers behind the device's resources are built, registered, unregistered and destroyed on
// this context, by way of onContext. The bypass module is the exception and lives on the
// application context.
constexpr std::uint8_t kProviderContext = SIM_CONTEXT_DEVICE;
namespace fs = std::filesystem;

// Numbers that start at -1 mean "not given": the timings then keep their defaults, and a missing
// port is refused except with pty.
struct Options {
    std::string serial;
    int port = -1;
    std::string transport = "tcp";
    long keepAliveMs = -1;
    long livenessMs = -1;
    long reconnectMs = -1;
    long adapterTimeoutMs = -1;
    std::size_t echoRequest = 16;
    std::size_t echoResponse = 16;
    std::string fsroot;
    // With pty: a serial line to open instead of a cable of its own.
    std::string line;
    // Both halves of --link, set together or not at all. An empty serial means that linkOut has
    // nothing to do.
    std::string linkSerial;
    std::string linkAddress;
    std::string name = kDefaultName;
    long freeMemory = 262144;
    long announceMs = kAnnounceIntervalMs;
    bool announce = true;
};

// The port bound, not listening, with the address reused: while the server is down no other
// socket of this machine is given it (a test's free-port pick, an outgoing connection), and
// the server binds beside it when it listens again. -1 when it could not be bound.
int holdPort(int port) {
    // Close-on-exec, so that a program started from this process could not keep the port bound.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes a whole decimal number of zero or more: "12" gives 12, while "", "12x" and "-1" are
// refused and leave out as it was.
bool parseNumber(const char* text, long& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) {
        return false;
    }
    out = value;
    return true;
}

// Apart from --no-announce, each option takes the argument after it as its value. A repeated
// option overwrites the earlier one. On false the options may be partly filled, and the caller
// exits without using them.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-announce") {
            options.announce = false;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        // Steps over the value as well, so the loop continues at the next option name.
        const char* value = argv[++i];
        long number = 0;
        if (name == "--serial") {
            options.serial = value;
        } else if (name == "--transport") {
            options.transport = value;
        } else if (name == "--fsroot") {
            options.fsroot = value;
        } else if (name == "--name") {
            options.name = value;
        } else if (name == "--line") {
            options.line = value;
        } else if (name == "--link") {
            const std::string link = value;
            const auto at = link.find('@');
            // Refuses a missing "@", an empty serial before it and an empty address after it. The
            // split is at the first "@".
            if (at == std::string::npos || at == 0 || at + 1 == link.size()) {
                return false;
            }
            options.linkSerial = link.substr(0, at);
            options.linkAddress = link.substr(at + 1);
        } else if (name == "--echo-sizes") {
            unsigned request = 0;
            unsigned response = 0;
            // Both sizes must lie between 1 and 4096: "64,128" means requests of 64 bytes, each
            // answered with 128.
            if (std::sscanf(value, "%u,%u", &request, &response) != 2 || request == 0 ||
                response == 0 || request > 4096 || response > 4096) {
                return false;
            }
            options.echoRequest = request;
            // The text options have been dealt with by this point. The next branch parses the
            // value, so the branches after it can rely on number.
            options.echoResponse = response;
        } else if (!parseNumber(value, number)) {
            return false;
        } else if (name == "--port") {
            // A port above 65535 becomes -1, which the final check refuses for the transports that
            // need a port.
            options.port = number <= 65535 ? static_cast<int>(number) : -1;
        } else if (name == "--keepalive-ms") {
            options.keepAliveMs = number;
        } else if (name == "--liveness-ms") {
            options.livenessMs = number;
        } else if (name == "--reconnect-ms") {
            options.reconnectMs = number;
        } else if (name == "--adapter-timeout-ms") {
            options.adapterTimeoutMs = number;
        } else if (name == "--free-memory") {
            options.freeMemory = number;
        } else if (name == "--announce-ms") {
            options.announceMs = number;
        } else {
            return false;
        }
    }
    const bool middleware =
        options.transport == "tcp" || options.transport == "udp" || options.transport == "pty";
    // A pseudo-terminal has no port and no address to announce.
    if (options.transport == "pty") {
        options.announce = false;
        // A placeholder that lets pty pass the port check at the end; linkPty does not use the
        // number.
        options.port = options.port > 0 ? options.port : 1;
    }
    // The name goes into the announcement line between "#" and the first "/"; the serial must
    // be one the enumerator takes (at most 16 digits or capital letters).
    return options.port > 0 && (options.transport == "echo" || middleware) &&
           (!middleware || KelvorSerial::isValid(options.serial.c_str())) &&
           options.name.find_first_of("/\r\n") == std::string::npos && !options.name.empty();
}

// Runs f on the given context and reports whether it ran. Callers capture locals by reference and
// read the results right after, so f has to be finished when this returns. Where a result flag
// starts as false, a call that did not run counts as a failure.
template <typename F>
bool onContext(std::uint8_t contextId, F f) {
    DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, f, false);
    return call.wasRun();
}

// Holds the number behind /peer/value. After a PUT of 7 the answer carries 7, a notification with
// 7 follows, and the next GET returns 7.
class PeerProvider : public ResourceProvider {
public:
    PeerProvider() : ResourceProvider("peer", kProviderContext) {}

    void onGetRequest(Request& request, const ParameterList&) override {
        // The Value is given the address of a member, not of a local, so the number is still there
        // after this function returns.
        mAnswer = mValue;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
    }
    void onPutRequest(Request& request, const ParameterList& parameters) override {
        const Value* value = parameters.getValue(0);
        // The pointer is fetched first but used just after this check, which answers 400 to a PUT
        // without a value.
        if (parameters.getCount() == 0 || value == nullptr) {
            returnResult(request, 400);
            return;
        }
        mValue = value->castTo<std::int32_t>();
        mAnswer = mValue;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
        // The notification has its own copy, apart from the one the answer points to, and is sent
        // after the answer.
        mUpdate = mValue;
        updateResourceInternal(mValueId, Value(INT32, Value::kLocalFlags, 0, &mUpdate),
                               ParameterList::Empty);
    }

    // Set by mount() before the provider is registered: updates are published under this id, and
    // stop() unregisters by it.
    std::uint16_t mValueId = 0;
    std::int32_t mValue = kPeerInitialValue;
    std::int32_t mAnswer = 0;
    std::int32_t mUpdate = 0;
};

// Two pseudo-terminals whose masters are wired together: a cable between two serial ports, one
// for the simulator, one for its peer. Closed with the node.
class PtyCable {
public:
    PtyCable() : mThread([this] { run(); }) {}
    ~PtyCable() {
        // The thread checks the flag between polls, so the join waits about 20 ms at most on an
        // idle cable.
        mStop = true;
        mThread.join();
    }
    PtyCable(const PtyCable&) = delete;
    PtyCable& operator=(const PtyCable&) = delete;

    bool ok() const { return mOwn.ok() && mPeer.ok(); }
    const std::string& ownPath() const { return mOwn.slavePath(); }
    const std::string& peerPath() const { return mPeer.slavePath(); }

private:
    void run() {
        while (!mStop) {
            // Index 0 is the simulator's side and index 1 the peer's; what arrives at one master
            // is written to the other.
            pollfd fds[2] = {{mOwn.master(), POLLIN, 0}, {mPeer.master(), POLLIN, 0}};
            if (!ok() || ::poll(fds, 2, 20) <= 0) {
                continue;
            }
            copy(fds[0], mPeer.master());
            copy(fds[1], mOwn.master());
        }
    }
    static void copy(const pollfd& from, int to) {
        if ((from.revents & POLLIN) == 0) {
            return;
        }
        char buffer[512];
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        // A write may take just a part: if 200 of 512 bytes go out, the next round sends the
        // remaining 312 from offset 200. A read that failed or brought nothing skips the loop.
        for (ssize_t done = 0; n > 0 && done < n;) {
            const ssize_t written = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (written <= 0) {
                return;
            }
            done += written;
        }
    }

    PtyPair mOwn;
    PtyPair mPeer;
    std::atomic<bool> mStop{false};
    // Declared last, because members are initialized in this order and the thread uses both
    // terminals and the stop flag from its first moment.
    std::thread mThread;
};

// Where the simulator enumerator looks: beside the folder named by --fsroot, else in the
// parent of the working directory.
fs::path announcementFile(const std::string& fsroot) {
    std::error_code error;
    fs::path folder;
    if (!fsroot.empty()) {
        // Trailing slashes have to go, since the parent of "/a/fsroot/" would be "/a/fsroot"
        // itself. Without them it is "/a", where the file belongs.
        std::string value = fsroot;
        while (value.size() > 1 && value.back() == '/') {
            value.pop_back();
        }
        folder = fs::absolute(value, error);
    } else {
        folder = fs::current_path(error);
    }
    const fs::path parent = folder.parent_path();
    // An empty path stands for failure, and startAnnouncing then goes without an announcement.
    return error || parent.empty() ? fs::path() : parent / kAnnouncementFile;
}

// A small subtree whose only use is to change the node's metadata hash: variant n mounts a
// resource named after n.
std::unique_ptr<DynamicMetadataMap> buildVariant(std::uint8_t variant) {
    using metadata::kNone;
    // A free API id keeps the variant apart from the subtrees already mounted. Variant 3 yields a
    // single resource, "Variant3", which has no operations.
    MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t root = builder.addRoot();
    const std::string name = "Variant" + std::to_string(variant);
    builder.addResource(builder.addString(name.c_str()), kProviderContext, root, kNone, 0, kNone);
    return builder.finish();
}

// The simulator's resources: the /peer test pair (mounted at run time beside the built-in
// metadata), the watch and its file system, the bypass module; the links; the announcement.
class PeerNode {
public:
    explicit PeerNode(const Options& options) : mOptions(options) {}

    // Builds the metadata for /peer, hangs it under the root, registers the provider and then
    // mounts the device. It returns false at the first step that fails; runLatticePeer still calls
    // stop(), which takes down what was set up.
    bool mount() {
        using metadata::kNone;
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t x = builder.addParameter(builder.addString("x"), true, INT32);
        const std::uint16_t ok = builder.addResponseList(builder.addResponse(200, INT32));
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(), ok, 0x1);
        const std::uint16_t put =
            builder.addOperation(metadata::OPERATION_PUT, builder.addParameterList(x), ok, 0x1);
        const std::uint16_t sub = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(builder.addResponse(200, kNone),
                                    builder.addNotification(INT32, builder.addParameterList())),
            0x1);
        const std::uint16_t unsub =
            builder.addOperation(metadata::OPERATION_UNSUBSCRIBE, builder.addParameterList(),
                                 builder.addResponseList(builder.addResponse(200, kNone)), 0x1);
        // GET and PUT share one response list. The two places given as kNone are operations this
        // resource does not offer.
        const std::uint16_t ops = builder.addOperationList(get, put, kNone, kNone, sub, unsub);
        const std::uint16_t root = builder.addRoot();
        const std::uint16_t peer =
            builder.addResource(builder.addString("peer"), kProviderContext, root, kNone, 0, kNone);
        const std::uint16_t value =
            builder.addResource(builder.addString("value"), kProviderContext, peer, ops, 0, kNone);
        // Present in the metadata with the same operations, but on another context and never
        // registered with the provider below. Requests to it can thus be tried against a resource
        // that nobody here serves.
        builder.addResource(builder.addString("lost"), kPeerMissingContext, peer, ops, 0, kNone);
        mMap = builder.finish();
        if (mMap == nullptr || ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE),
                                                                     *mMap) != lattice::kOk) {
            return false;
        }
        mProvider = std::make_unique<PeerProvider>();
        // The id handed out by the builder is the one the provider is registered with, and it has
        // to be in place before the first PUT can publish an update.
        mProvider->mValueId = value;
        Result registered = 0;
        // The registration runs on the provider's own context; both the call and its result must
        // succeed before the device is mounted.
        const bool ran = onContext(kProviderContext, [&] {
            registered = mProvider->registerProviderResources(1, &value);
        });
        return ran && registered == lattice::kOk && mountDevice();
    }

    // Opens the transport chosen by --transport. It runs once at the start and again on the route
    // worker after closeLinks(), so it must work whenever the link pointers are null. The echo
    // transport never gets here.
    bool link() {
        const auto port = static_cast<std::uint16_t>(mOptions.port);
        if (mOptions.transport == "tcp") {
            mServer = Communication::createTcpIpServerInterface(port);
            return mServer != nullptr && mServer->enable() == lattice::kOk && linkOut();
        }
        if (mOptions.transport == "pty") {
            return linkPty();
        }
        mUdp = Communication::createUdpIpInterface(port);
        if (mUdp == nullptr) {
            return false;
        }
        if (mOptions.adapterTimeoutMs >= 0) {
            // The same value serves for both timeouts, and it is set before the adapter is enabled
            // so that the adapter starts with it.
            mUdp->overrideTimeoutsForTest(mOptions.adapterTimeoutMs, mOptions.adapterTimeoutMs);
        }
        return mUdp->enable() == lattice::kOk;
    }

    // The announcement file of the simulator enumerator, rewritten every interval.
    void startAnnouncing() {
        if (!mOptions.announce) {
            return;
        }
        // Fixed once here. An empty path also tells stop() that there is no file to remove.
        mAnnouncement = announcementFile(mOptions.fsroot);
        if (mAnnouncement.empty()) {
            std::fprintf(stderr, "simulator: no folder for the announcement\n");
            return;
        }
        // The first announcement is written before the thread exists, so the file is there when
        // the ready line goes out.
        writeAnnouncement();
        mAnnouncer = std::thread([this] {
            std::unique_lock<std::mutex> lock(mMutex);
            while (!mStopping) {
                // The wait releases the mutex and ends early when stop() notifies. The flag is
                // checked again afterwards, so a stop does not lead to one more write. A chance
                // wake-up just rewrites the file sooner.
                mWake.wait_for(lock, std::chrono::milliseconds(mOptions.announceMs));
                if (!mStopping) {
                    writeAnnouncement();
                }
            }
        });
    }

    // Takes everything down in reverse: threads first, then links, then the device's resources,
    // then /peer. It also runs after a failed mount() or link(), hence the checks for parts that
    // were never made.
    void stop() {
        {
            // Set under the mutex, so that a thread about to wait cannot miss it. From here on
            // dropRoute() refuses, and no new route worker can appear.
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mWake.notify_all();
        if (mAnnouncer.joinable()) {
            mAnnouncer.join();
        }
        // Joined before the links are closed below, since the worker closes and reopens the same
        // pointers.
        if (mRouteWorker.joinable()) {
            mRouteWorker.join();
        }
        if (!mAnnouncement.empty()) {
            std::error_code ignored;
            // Removed after the announcer has ended, otherwise a last write could bring the file
            // back.
            fs::remove(mAnnouncement, ignored);
        }
        closeLinks();
        unmountDevice();
        if (mProvider != nullptr) {
            const std::uint16_t id = mProvider->mValueId;
            // The provider leaves its context before the metadata it answers for is unregistered.
            onContext(kProviderContext, [&] { mProvider->unregisterProviderResources(1, &id); });
            mProvider.reset();
        }
        if (mMap != nullptr) {
            ResourceTree::unregisterResourceSubtree(*mMap);
            mMap.reset();
        }
    }

private:
    bool mountDevice() {
        mServices = std::make_unique<services::LatticeServicesInstance>();
        // A list ended by a null pointer. unmountDevice names the same two modules in the opposite
        // order.
        const char* const names[] = {services::LatticeServicesInstance::LAUNCHABLE_NAME,
                                     SimBypass::LAUNCHABLE_NAME, nullptr};
        SimDevice::Identity identity{mOptions.serial, mOptions.name,
                                     static_cast<std::uint32_t>(mOptions.freeMemory)};
        // The hooks capture this node and are handed to the device. They read the members when
        // called, so mUpdate and mFlasher may still be null at this point and are checked inside.
        SimDevice::Hooks hooks;
        hooks.metaRequests = [this] {
            return mServices->getInternalServices()->getMetadataProvider().getRequestCount();
        };
        hooks.metadataVariant = [this](std::uint8_t variant, std::string& hash) {
            return switchVariant(variant, hash);
        };
        hooks.dropRoute = [this](std::uint32_t downMs) { return dropRoute(downMs); };
        hooks.restartMode = [this](std::uint8_t& mode) {
            // The update is asked first, and the flasher just when the update has no mode to give.
            return (mUpdate != nullptr && mUpdate->restartMode(mode)) ||
                   (mFlasher != nullptr && mFlasher->currentMode(mode));
        };
        hooks.switchMode = [this](std::uint32_t mode, std::uint16_t& status) {
            return mFlasher != nullptr && mFlasher->switchMode(mode, status);
        };
        hooks.identity = [this](std::string& variant, std::string& sw) {
            // Read anew at each call, from --fsroot or else from "fsroot" in the working
            // directory, the same folder that is chosen below.
            readSimIdentity(
                mOptions.fsroot.empty() ? fs::current_path() / "fsroot" : fs::path(mOptions.fsroot),
                variant, sw);
        };
        const fs::path root =
            mOptions.fsroot.empty() ? fs::current_path() / "fsroot" : fs::path(mOptions.fsroot);
        std::error_code ignored;
        fs::create_directories(root, ignored);
        // Stays false when the block below is not run, so that mount() fails in that case too.
        bool registered = false;
        onContext(SIM_CONTEXT_APPLICATION, [&] { mBypass = std::make_unique<SimBypass>(); });
        onContext(kProviderContext, [&] {
            mDevice = std::make_unique<SimDevice>(identity, hooks);
            mFileSystem = std::make_unique<SimFileSystem>(root);
            mClient = std::make_unique<SimClient>();
            mKof = std::make_unique<SimKofTransfer>(root);
            mUpdate = std::make_unique<SimUpdate>();
            mFlasher = std::make_unique<SimFlasher>(
                root, [this](std::uint32_t downMs) { return dropRoute(downMs); });
            // Local to this block, therefore the two callbacks each capture a copy instead of a
            // reference.
            const SimFirmwareScript script(root);
            mUpdate->infoStatus = [script] { return script.infoStatus(); };
            mUpdate->beforeBattery = [script] { script.holdBatteryAnswer(); };
            // Joins the two halves of an update: a finished transfer passes its package id and
            // descriptor on to mUpdate.
            mKof->onFinalized = [this](std::uint32_t packageId, const std::string& descriptor) {
                mUpdate->received({packageId, descriptor});
            };
            mDescriptors = std::make_unique<SimDescriptors>();
            // The recorded data and the other content folders lie in the working directory, while
            // the file system, transfer, flasher and flash image use root. The sleep provider gets
            // both.
            mLogbook = std::make_unique<SimLogbook>(fs::current_path() / "logbook");
            mActivity = std::make_unique<SimActivity>(fs::current_path() / "activity");
            mSportMode = std::make_unique<SimSportMode>(fs::current_path() / "sportmode");
            mRoutes = std::make_unique<SimRoutes>(fs::current_path() / "routes");
            mSleep = std::make_unique<SimSleep>(fs::current_path() / "sleep", root);
            mSettings = std::make_unique<SimSettings>();
            mFlashImage = std::make_unique<SimFlashImage>(root);
            mPoi = std::make_unique<SimPoi>(fs::current_path() / "poi");
            mPlannedMoves = std::make_unique<SimPlannedMoves>(fs::current_path() / "planned");
            mGnss = std::make_unique<SimGnss>(fs::current_path() / "gnss");
            mPlugin = std::make_unique<SimPlugin>(fs::current_path() / "plugin");
            mSystemEvent = std::make_unique<SimSystemEvent>(fs::current_path() / "systemevent");
            // The chain ends at the first registration that fails. The modules are then not
            // started and mount() returns false.
            registered = mDevice->registerResources() && mFileSystem->registerResources() &&
                         mClient->registerResources() && mKof->registerResources() &&
                         mUpdate->registerResources() && mDescriptors->registerResources() &&
                         mLogbook->registerResources() && mActivity->registerResources() &&
                         mSportMode->registerResources() && mRoutes->registerResources() &&
                         mSleep->registerResources() && mSettings->registerResources() &&
                         mFlashImage->registerResources() && mFlasher->registerResources() &&
                         mPoi->registerResources() && mPlannedMoves->registerResources() &&
                         mGnss->registerResources() && mPlugin->registerResources() &&
                         mSystemEvent->registerResources();
        });
        return registered && services::startupCommand(names, MODULE_COMMAND_START) == lattice::kOk;
    }

    void unmountDevice() {
        // mountDevice creates the services first, so null means that it never ran and there is
        // nothing to undo.
        if (mServices == nullptr) {
            return;
        }
        const char* const names[] = {SimBypass::LAUNCHABLE_NAME,
                                     services::LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
        // The modules are shut down while the providers and mServices still exist.
        services::startupCommand(names, MODULE_COMMAND_DEINITIALIZE);
        onContext(kProviderContext, [&] {
            if (mDevice != nullptr) {
                mDevice->unregisterResources();
            }
            if (mFileSystem != nullptr) {
                mFileSystem->unregisterResources();
            }
            if (mClient != nullptr) {
                mClient->unregisterResources();
            }
            if (mActivity != nullptr) {
                mActivity->unregisterResources();
            }
            mActivity.reset();
            // Both the transfer and the update are unregistered before either is destroyed,
            // because the transfer's callback reaches into mUpdate.
            if (mKof != nullptr) {
                mKof->unregisterResources();
            }
            if (mUpdate != nullptr) {
                mUpdate->unregisterResources();
            }
            mUpdate.reset();
            mKof.reset();
            if (mDescriptors != nullptr) {
                mDescriptors->unregisterResources();
            }
            mDescriptors.reset();
            if (mLogbook != nullptr) {
                mLogbook->unregisterResources();
            }
            mLogbook.reset();
            if (mSportMode != nullptr) {
                mSportMode->unregisterResources();
            }
            mSportMode.reset();
            if (mRoutes != nullptr) {
                mRoutes->unregisterResources();
            }
            mRoutes.reset();
            if (mSleep != nullptr) {
                mSleep->unregisterResources();
            }
            mSleep.reset();
            if (mSettings != nullptr) mSettings->unregisterResources();
            mSettings.reset();
            if (mFlashImage != nullptr) {
                mFlashImage->unregisterResources();
            }
            mFlashImage.reset();
            if (mFlasher != nullptr) {
                mFlasher->unregisterResources();
            }
            mFlasher.reset();
            // The casts to the common base give the list a single type; a provider that was never
            // created stays null and is skipped.
            for (SimPathProvider* provider : {static_cast<SimPathProvider*>(mPoi.get()),
                                              static_cast<SimPathProvider*>(mPlannedMoves.get()),
                                              static_cast<SimPathProvider*>(mGnss.get()),
                                              static_cast<SimPathProvider*>(mPlugin.get()),
                                              static_cast<SimPathProvider*>(mSystemEvent.get())}) {
                if (provider != nullptr) provider->unregisterResources();
            }
            mPoi.reset();
            mPlannedMoves.reset();
            mGnss.reset();
            mPlugin.reset();
            mSystemEvent.reset();
            mClient.reset();
            mDevice.reset();
            mFileSystem.reset();
        });
        onContext(SIM_CONTEXT_APPLICATION, [&] { mBypass.reset(); });
        mServices.reset();
        // Done after the device is gone: its hook is what mounts variants, so no new one can take
        // the place of this one.
        if (mVariant != nullptr) {
            ResourceTree::unregisterResourceSubtree(*mVariant);
            mVariant.reset();
        }
    }

    // On the device context.
    bool switchVariant(std::uint8_t variant, std::string& hash) {
        // The previous variant leaves first, so at most one is mounted at a time. Variant 0 stops
        // there and leaves the tree without one.
        if (mVariant != nullptr) {
            ResourceTree::unregisterResourceSubtree(*mVariant);
            mVariant.reset();
        }
        if (variant != 0) {
            mVariant = buildVariant(variant);
            if (mVariant == nullptr ||
                ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mVariant) !=
                    lattice::kOk) {
                mVariant.reset();
                return false;
            }
        }
        Lattice& instance = Lattice::getInstance();
        // The tree is fetched and its hash read under the instance's lock.
        instance.lock();
        internal::ResourceTree* tree = instance.getResourceTree();
        // Eight hexadecimal digits and the terminator: a hash of 0x1A2B becomes "00001A2B".
        // Without a tree the text stays empty and the call returns false.
        char text[9] = {};
        if (tree != nullptr) {
            std::snprintf(text, sizeof text, "%08X",
                          static_cast<unsigned>(tree->getMetadataHash()));
        }
        instance.unlock();
        hash = text;
        return tree != nullptr;
    }

    // On the device context: the links go on a thread of their own, after the answer left.
    bool dropRoute(std::uint32_t downMs) {
        std::lock_guard<std::mutex> lock(mMutex);
        // One drop at a time: a second request while the first is under way is refused, and so is
        // any after stop() has begun.
        if (mStopping || mRouteDropping) {
            return false;
        }
        if (mRouteWorker.joinable()) {
            // An earlier worker may have finished without being joined, and assigning to a
            // joinable thread would end the process. Joining under the mutex cannot deadlock,
            // since the worker clears mRouteDropping as its last step and needs the mutex no more.
            mRouteWorker.join();
        }
        mRouteDropping = true;
        mRouteWorker = std::thread([this, downMs] {
            std::unique_lock<std::mutex> guard(mMutex);
            // Gives the answer 100 ms to leave over the route that is about to close. With downMs
            // at 2000 the links are then gone for about two seconds. A stop ends either wait at
            // once.
            mWake.wait_for(guard, std::chrono::milliseconds(100), [this] { return mStopping; });
            if (!mStopping) {
                // Unlocked while the links close, so that stop() can set its flag and a further
                // dropRoute() is refused without waiting.
                guard.unlock();
                closeLinks();
                // After the links are closed, because the bind would fail while the server still
                // listens on the port. The other transports hold nothing and keep -1.
                const int held = mOptions.transport == "tcp" ? holdPort(mOptions.port) : -1;
                guard.lock();
                mWake.wait_for(guard, std::chrono::milliseconds(downMs),
                               [this] { return mStopping; });
                // The mutex is held through link(). A stop therefore comes either before, and
                // nothing is opened, or after, and stop() closes the new links once it has joined
                // this thread.
                if (!mStopping && !link()) {
                    std::fprintf(stderr, "simulator: could not listen again%s\n",
                                 mOptions.transport == "tcp" && held < 0
                                     ? " (the port was taken while down)"
                                     : "");
                }
                // Released after link() has bound the port again; closing it sooner would leave a
                // gap in which another socket could take the port. This also runs when a stop cut
                // the wait short.
                if (held >= 0) {
                    ::close(held);
                }
            }
            mRouteDropping = false;
        });
        return true;
    }

    // A serial line on one end of a pseudo-terminal cable; the peer opens the other end (its
    // path printed before the ready line) and says hello first. With --line, that line instead.
    bool linkPty() {
        // The cable is made once and outlives closeLinks(), so after a dropped route the peer
        // finds the same path again and the line is not printed twice.
        if (mCable == nullptr && mOptions.line.empty()) {
            mCable = std::make_unique<PtyCable>();
            if (!mCable->ok()) {
                return false;
            }
            std::printf("%s%s\n", kPtyLinePrefix, mCable->peerPath().c_str());
        }
        const std::string path = mOptions.line.empty() ? mCable->ownPath() : mOptions.line;
        mSerial = Communication::createSerialInterface(
            path.c_str(), kPtyBaudRate, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_NONE,
            LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE);
        return mSerial != nullptr && mSerial->enable() == lattice::kOk;
    }

    // The route of --link, to another node's TCP server.
    bool linkOut() {
        // Without --link there is no outgoing route, and that counts as success.
        if (mOptions.linkSerial.empty()) {
            return true;
        }
        mLinkAdapter = Communication::createTcpIpClientInterface();
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        // The route is added before the adapter is enabled, and a failure of any step makes link()
        // fail.
        return mLinkAdapter != nullptr &&
               mLinkAdapter->addRoute(mOptions.linkAddress.c_str(), mOptions.linkSerial.c_str(), 0,
                                      false, handle) == lattice::kOk &&
               mLinkAdapter->enable() == lattice::kOk;
    }

    // Each pointer is set to null after its interface is freed, so a second call does nothing and
    // link() can create new ones. The pseudo-terminal cable is left alone.
    void closeLinks() {
        if (mSerial != nullptr) {
            mSerial->disable(true);
            Communication::freeSerialInterface(mSerial);
            mSerial = nullptr;
        }
        if (mLinkAdapter != nullptr) {
            mLinkAdapter->disable(true);
            Communication::freeTcpIpClientInterface(mLinkAdapter);
            mLinkAdapter = nullptr;
        }
        if (mServer != nullptr) {
            mServer->disable();
            Communication::freeTcpIpServerInterface(mServer);
            mServer = nullptr;
        }
        if (mUdp != nullptr) {
            mUdp->disable(true);
            Communication::freeUdpIpInterface(mUdp);
            mUdp = nullptr;
        }
    }

    // "<ms since 1970>::<interval ms>#<name>/<address>/<serial>", written aside and renamed.
    void writeAnnouncement() {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string line =
            std::to_string(now) + "::" + std::to_string(mOptions.announceMs) + "#" + mOptions.name +
            "/127.0.0.1:" + std::to_string(mOptions.port) + "/" + mOptions.serial + "\n";
        // The temporary file lies in the same folder, so the rename replaces the old file in one
        // step and a reader never meets a half-written line.
        const fs::path temporary = mAnnouncement.string() + ".part";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << line;
        }
        std::error_code ignored;
        fs::rename(temporary, mAnnouncement, ignored);
    }

    // A reference, so the options must outlive the node; runLatticePeer declares them first.
    const Options& mOptions;
    std::unique_ptr<DynamicMetadataMap> mMap;
    std::unique_ptr<DynamicMetadataMap> mVariant;
    std::unique_ptr<PeerProvider> mProvider;
    std::unique_ptr<services::LatticeServicesInstance> mServices;
    std::unique_ptr<SimBypass> mBypass;
    std::unique_ptr<SimDevice> mDevice;
    std::unique_ptr<SimFileSystem> mFileSystem;
    std::unique_ptr<SimUpdate> mUpdate;
    std::unique_ptr<SimFlasher> mFlasher;
    std::unique_ptr<SimDescriptors> mDescriptors;
    std::unique_ptr<SimLogbook> mLogbook;
    std::unique_ptr<SimSportMode> mSportMode;
    std::unique_ptr<SimClient> mClient;
    std::unique_ptr<SimKofTransfer> mKof;
    std::unique_ptr<SimActivity> mActivity;
    std::unique_ptr<SimRoutes> mRoutes;
    std::unique_ptr<SimSleep> mSleep;
    std::unique_ptr<SimSettings> mSettings;
    std::unique_ptr<SimFlashImage> mFlashImage;
    std::unique_ptr<SimPoi> mPoi;
    std::unique_ptr<SimPlannedMoves> mPlannedMoves;
    std::unique_ptr<SimGnss> mGnss;
    std::unique_ptr<SimPlugin> mPlugin;
    std::unique_ptr<SimSystemEvent> mSystemEvent;
    ICommServer* mServer = nullptr;
    CommAdapter* mUdp = nullptr;
    CommAdapter* mLinkAdapter = nullptr;
    CommAdapter* mSerial = nullptr;
    std::unique_ptr<PtyCable> mCable;
    fs::path mAnnouncement;
    // Guards the two flags below and the start of a route worker. The announcer also holds it
    // while it writes.
    std::mutex mMutex;
    // Shared by the announcer and the route worker, which is why stop() notifies all waiting
    // threads.
    std::condition_variable mWake;
    bool mStopping = false;
    bool mRouteDropping = false;
    std::thread mAnnouncer;
    std::thread mRouteWorker;
};

// Shortened route timing for tests; the defaults stay unless a value is given.
void applyRouteTiming(const Options& options) {
    // Obtained from the initialized middleware, so this must follow lattice::initialize. It comes
    // before the links are opened, so that their routes start with the new timing.
    LatticeCommunication* communication = Lattice::getInstance().getCommunication();
    if (communication == nullptr) {
        return;
    }
    const auto pick = [](long value, std::uint32_t fallback) {
        // Zero counts as a given value. With --keepalive-ms 300 alone, the keep-alive becomes 300
        // and the other two keep their defaults.
        return value >= 0 ? static_cast<std::uint32_t>(value) : fallback;
    };
    communication->setTimingForTest(pick(options.keepAliveMs, LatticeCommunication::kKeepAliveMs),
                                    pick(options.livenessMs, LatticeCommunication::kLivenessMs),
                                    pick(options.reconnectMs, LatticeCommunication::kReconnectMs));
}

// Collects exactly size bytes, however the stream splits them: 10 and then 6 make a request of 16.
// It returns false on a stop, an error or a connection closed by the other side.
bool readFully(int fd, char* data, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        // Wakes at least every 100 ms so that a silent client cannot hold up a stop.
        const int ready = ::poll(&p, 1, 100);
        if (stop) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the process.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The raw baseline: one connection at a time, each request answered at once.
void serveEcho(int listener, const Options& options, const std::atomic<bool>& stop) {
    std::vector<char> request(options.echoRequest);
    // The content of a request is not looked at. A full request of echoRequest bytes brings back
    // echoResponse bytes of 'r'.
    std::vector<char> response(options.echoResponse, 'r');
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        // Sends small answers at once instead of letting Nagle's algorithm hold them back, which
        // would distort the times measured.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Serves this connection until it closes, fails or a stop is set; further clients wait in
        // the listener's queue.
        while (readFully(fd, request.data(), request.size(), stop) &&
               writeFully(fd, response.data(), response.size())) {
        }
        ::close(fd);
    }
}

// Bound to the loopback address, so it can be reached from this machine alone. Returns the
// listening socket, or -1 with nothing left open.
int listenLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets a new run bind the port while connections of the previous one are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The ready line is all that goes to standard output: the starter may stop reading once it
// has seen it, so everything after (the middleware's diagnostics) goes to standard error.
void announceReady() {
    std::printf("%s\n", kReadyLine);
    // Flushed before standard output is redirected, since text still in the buffer would end up on
    // standard error. This also sends out the pseudo-terminal's line printed by linkPty.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The signals have to be blocked in every thread before this is called; otherwise one could be
// delivered the usual way and end the process without the cleanup.
int waitForStop(const sigset_t& signals) {
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace

// Returns 0 after an ordered stop, or a separate code each for bad usage, a middleware or mount
// failure and a link failure, so the starter can tell them apart.
int runLatticePeer(int argc, char** argv) {
    // The parent it was started by: it ends when that parent does, whatever its id (a shell
    // in a container has id 1).
    const pid_t parent = getppid();
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --serial S --port P [--transport tcp|udp|pty|echo] [--link "
                     "SERIAL@HOST:PORT] [--name TEXT] "
                     "[--free-memory N] [--announce-ms N] [--no-announce] [--keepalive-ms N] "
                     "[--liveness-ms N] [--reconnect-ms N] [--adapter-timeout-ms N] [--line PATH] "
                     "[--echo-sizes REQ,RESP] [--fsroot FOLDER/fsroot/ (last)]\n",
                     argc > 0 ? argv[0] : "lattice_peer");
        return kExitUsage;
    }
    // The stop signals are taken by sigwait alone: blocked before any thread starts, so every
    // thread inherits the mask. A test that dies leaves no peer behind.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The kernel then sends SIGTERM when the parent ends. As it is blocked, it stays pending until
    // waitForStop takes it, and the usual cleanup follows.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the signal was asked for sends none.
    if (getppid() != parent) {
        std::fprintf(stderr, "%s: its parent (process %d) has ended; it ends too\n",
                     argc > 0 ? argv[0] : "lattice_peer", static_cast<int>(parent));
        return 0;
    }

    // The echo baseline does without the middleware altogether, so its times show the bare socket.
    if (options.transport == "echo") {
        const int listener = listenLoopback(options.port);
        if (listener < 0) {
            return kExitLink;
        }
        std::atomic<bool> stop{false};
        std::thread server([&] { serveEcho(listener, options, stop); });
        announceReady();
        waitForStop(signals);
        // The server notices the flag within about 100 ms. It is joined before the listener is
        // closed, because it still polls that descriptor.
        stop = true;
        server.join();
        ::close(listener);
        return 0;
    }

    Config config;
    config.mBuiltInMetadata = &SimMetadata;
    // The device service drives a device's modules by launcher commands over its link.
    config.mRefuseRemoteModuleStop = false;
    if (lattice::initialize(options.serial.c_str(), config) != lattice::kOk) {
        return kExitMiddleware;
    }
    applyRouteTiming(options);
    int status = 0;
    {
        // The scope destroys the node before lattice::shutdown(), while the middleware its members
        // rely on is still up.
        PeerNode node(options);
        if (!node.mount()) {
            status = kExitMiddleware;
        } else if (!node.link()) {
            status = kExitLink;
        } else {
            node.startAnnouncing();
            // Sent last, when resources, links and the announcement are in place, so the starter
            // can connect as soon as it reads the line.
            announceReady();
            waitForStop(signals);
        }
        // Reached from the failed branches too, so that a half-mounted node is taken down before
        // the shutdown.
        node.stop();
    }
    lattice::shutdown();
    return status;
}

}  // namespace lattice::peer
