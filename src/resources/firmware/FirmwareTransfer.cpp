/*
 * Serves firmware transfers to connected watches: POST starts one, GET reports it, PUT on Pause
 * holds or resumes it, DELETE cancels it. A request passes refusal() for its path before the
 * device is looked up. start() derives the package's identity, puts a FirmwareTransporter into the
 * shared TransporterStorage and runs it as a job of the device; the engine's callbacks send events
 * and take it out of the storage at the end. Starts and cancels of one serial wait for each other
 * through SerialTurn, while GET and PUT take no turn.
 */
#include "resources/firmware/FirmwareTransfer.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "lattice/glue/Lattice.h"
#include "platform/file/RegularFile.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectionTypeText.h"
#include "resources/devices/Device.h"

#include <cstdio>

namespace KDX {
namespace {

constexpr std::size_t kMinimumImageSize = 5;
// A package is held whole while the device fetches it. Packages are some MiB; the sizes the
// device protocol carries have 32 bits.
constexpr std::uint64_t kMaxPackageSize = 128u * 1024 * 1024;
// The last header byte getDescriptor() reads is at index 40, so 41 bytes are the least it can work
// with. The name fills 16 to 31.
constexpr std::size_t kNamedHeaderSize = 41;
constexpr std::size_t kNameOffset = 16;
constexpr std::size_t kNameLength = 16;

// Reads four bytes with the lowest first: 78 56 34 12 gives 0x12345678. The index is not checked
// here, so the caller has to make sure that at + 4 does not pass the size.
std::uint32_t readU32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 |
           static_cast<std::uint32_t>(data[at + 3]) << 24;
}

// The last path element of the URI without its last extension.
std::string stem(const std::string& uri) {
    // Both slash kinds split the path. /tmp/a.b.kof gives a.b; a name whose only dot comes first,
    // such as .kof, is kept whole.
    const auto slash = uri.find_last_of("/\\");
    std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name;
}

int phaseOrdinal(TransferPhases phase) {
    switch (phase) {
        case WaitIdle:
            return 1;
        case Cancel:
            return 2;
        case Start:
            return 3;
        case Blocks:
            return 4;
        case Finalize:
            return 5;
        case WaitFinalization:
            return 6;
        default:
            return 0;
    }
}

ltjson::Json answerBody(const std::string& descriptor, std::uint32_t packageId) {
    return ltjson::Json::object{{"Descriptor", descriptor},
                                {"PackageId", static_cast<unsigned long long>(packageId)}};
}

}  // namespace

FirmwareTransfer::TransporterStorage::~TransporterStorage() {
    std::map<std::string, std::shared_ptr<FirmwareTransporter>> engines;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        engines.swap(mEngines);
    }
    // Stopped outside the lock: an ending transfer's result callback may still remove itself.
    for (auto& entry : engines) entry.second->stop();
}

void FirmwareTransfer::TransporterStorage::add(const std::string& serial,
                                               std::shared_ptr<FirmwareTransporter> engine) {
    std::lock_guard<std::mutex> guard(mMutex);
    mEngines[serial] = std::move(engine);
}

void FirmwareTransfer::TransporterStorage::remove(const std::string& serial) {
    // Declared before the guard because locals are destroyed in reverse order: the guard unlocks
    // first, then the engine is let go.
    std::shared_ptr<FirmwareTransporter> removed;
    std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mEngines.find(serial);
    if (found == mEngines.end()) return;
    // Released after the lock: the last owner may be the engine's own thread.
    removed = std::move(found->second);
    mEngines.erase(found);
}

std::shared_ptr<FirmwareTransporter> FirmwareTransfer::TransporterStorage::get(
    const std::string& serial) {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mEngines.find(serial);
    return found == mEngines.end() ? nullptr : found->second;
}

// Blocks, with no time limit, until no other turn holds the serial. The key is lower-cased, so
// AB12 and ab12 share one turn. A thread that already holds a serial's turn must not ask for it
// again, or it waits for itself.
FirmwareTransfer::SerialTurn::SerialTurn(FirmwareTransfer& owner, const std::string& serial)
    : mOwner(owner), mKey(Util::tolower(serial)) {
    std::unique_lock<std::mutex> lock(mOwner.mTurnMutex);
    mOwner.mTurnDone.wait(lock, [this] { return mOwner.mTurns.count(mKey) == 0; });
    mOwner.mTurns.insert(mKey);
}

FirmwareTransfer::SerialTurn::~SerialTurn() {
    {
        std::lock_guard<std::mutex> guard(mOwner.mTurnMutex);
        mOwner.mTurns.erase(mKey);
    }
    // Waiters for different serials share one condition variable, so waking just one could pick a
    // thread whose serial is still taken and leave the right one asleep.
    mOwner.mTurnDone.notify_all();
}

FirmwareTransfer::FirmwareTransfer(const Server* server,
                                   std::weak_ptr<ConnectedDevices> connectedDevices,
                                   std::weak_ptr<LT::Lattice> lattice,
                                   std::shared_ptr<TransporterStorage> storage)
    : ServerNode<JsonBody>("Transfer", server, true),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)),
      mStorage(std::move(storage)) {}

FirmwareTransfer::~FirmwareTransfer() = default;

std::string FirmwareTransfer::transferPath() { return Vellum::getApiRoot() + "/Firmware/Transfer"; }

void FirmwareTransfer::setFinalizationWaitTime(std::chrono::milliseconds wait) {
    mFinalizationWaitTime = wait;
}

void FirmwareTransfer::setTransferTiming(const FirmwareTransporter::Timing& timing) {
    mTiming = timing;
}

// Needs the mark KOF and a fifth byte behind the format digit. The digit is turned into its
// number, KOF1 into 1; 0 stands both for a missing mark and for the digit 0, and start() refuses
// either.
std::uint8_t FirmwareTransfer::getKOFFormat(const std::vector<std::uint8_t>& data) {
    if (data.size() <= 4 || data[0] != 'K' || data[1] != 'O' || data[2] != 'F') return 0;
    return static_cast<std::uint8_t>(data[3] - '0');
}

std::string FirmwareTransfer::getDescriptor(const std::string& uri,
                                            const std::vector<std::uint8_t>& data) {
    if (getKOFFormat(data) != 1 || data.size() < kNamedHeaderSize) return stem(uri);
    std::string name;
    for (std::size_t i = kNameOffset; i < kNameOffset + kNameLength && data[i] != 0; ++i) {
        name += static_cast<char>(data[i]);
    }
    const unsigned part3 = static_cast<unsigned>(data[34]) | static_cast<unsigned>(data[35]) << 8;
    char packageId[9];
    std::snprintf(packageId, sizeof packageId, "%08x", readU32(data, 4));
    return name + "-fw_" + std::to_string(data[32]) + "." + std::to_string(data[33]) + "." +
           std::to_string(part3) + "." + std::to_string(readU32(data, 36)) + "-" +
           static_cast<char>(data[40]) + "-" + packageId;
}

std::uint32_t FirmwareTransfer::getPackageId(const std::string& uri,
                                             const std::vector<std::uint8_t>& data) {
    const std::uint8_t format = getKOFFormat(data);
    return format == 1 ? getPackageId(format, data) : getPackageId(uri);
}

std::uint32_t FirmwareTransfer::getPackageId(std::uint8_t format,
                                             const std::vector<std::uint8_t>& data) {
    return format == 1 && data.size() >= 8 ? readU32(data, 4) : 0;
}

std::uint32_t FirmwareTransfer::getPackageId(const std::string& uri) {
    const std::string name = stem(uri);
    const auto dash = name.rfind('-');
    if (dash == std::string::npos) return 0;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(name.substr(dash + 1), &used, 16);
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        return 0;
    }
}

void FirmwareTransfer::parsePath(const Header& header, std::string& serial,
                                 TransferSubResource& subResource) const {
    // Splits what follows the node's own path: AB12 is the transfer itself, AB12/Pause and
    // AB12/STATUS match in either case, and a third part makes it Invalid. With no parts the
    // serial is empty but the sub-resource is Transfer, so the serial has to be tested first, as
    // refusal() does.
    const auto parts = PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts.empty() ? std::string() : parts[0];
    if (parts.size() <= 1) {
        subResource = Transfer;
    } else if (parts.size() > 2) {
        subResource = Invalid;
    } else {
        const std::string second = Util::tolower(parts[1]);
        subResource = second == "status" ? Status : second == "pause" ? Pause : Invalid;
    }
}

std::shared_ptr<Device> FirmwareTransfer::findDevice(const std::string& serial) const {
    const auto devices = mConnectedDevices.lock();
    if (!devices) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareTransfer::findDevice: ConnectedDevices not available");
        return nullptr;
    }
    Response answer;
    // The lookup can fail by a null device or by a filled answer, and both count as not found.
    // Legacy connections are turned down as well, so callers treat them like an absent device.
    auto device = devices->findDevice(serial, answer, true);
    if (!device || !answer.empty() || device->getType() == LT::kLegacyConnection) return nullptr;
    return device;
}

Response FirmwareTransfer::readFile(const std::string& uri, std::vector<std::uint8_t>& data) const {
    if (uri.empty()) return Response::makeError(BAD_REQUEST, "invalid FirmwareFileURI");
    std::string path = uri;
    Util::deSlash(path);
    const std::string prefix = Util::kFileUriPrefix;
    // Starts over from the front after each removal, which also catches a prefix formed by the two
    // halves left behind. The path shrinks every time, so the loop ends.
    for (auto at = path.find(prefix); at != std::string::npos; at = path.find(prefix)) {
        path.erase(at, prefix.size());
    }
    // Only a regular file within the bound: a FIFO or a device would hold the task, or never
    // end, and the package is held whole while the device fetches it.
    switch (RegularFile::read(path, kMaxPackageSize, data)) {
        case RegularFile::Outcome::kRead:
            break;
        case RegularFile::Outcome::kMissing:
            return Response::makeError(BAD_REQUEST, "File does not exist");
        case RegularFile::Outcome::kTooLarge:
            return Response::makeError(REQUEST_TOO_LARGE, "File in \"" + path + "\" is too large");
        default:
            return Response::makeError(BAD_REQUEST, "Failed to open file");
    }
    return Response(OK, {}, {}, {});
}

std::string FirmwareTransfer::statusUri(const std::string& serial) const {
    return privateProtocolPrefix() + getFullName() + "/" + serial + "/Status";
}

void FirmwareTransfer::sendEvent(const std::string& serial, const ltjson::Json& event) const {
    const Server* server = getServer();
    if (!server) return;
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server);
    sync.put(statusUri(serial), event.dump(), kEventTimeoutMs);
}

// The callbacks hold the node weakly: they do not keep it alive, and once it is gone the engine's
// reports are dropped.
std::shared_ptr<FirmwareTransporter> FirmwareTransfer::makeEngine(const std::string& serial) {
    const std::weak_ptr<Node> self = weak_from_this();
    const auto progress = [self, serial](const std::string& descriptor, TransferPhases phase,
                                         unsigned char percentage) {
        const auto node = std::static_pointer_cast<FirmwareTransfer>(self.lock());
        if (!node) return;
        node->sendEvent(serial, ltjson::Json::object{{"Serial", serial},
                                                     {"ProgressPercentage", int(percentage)},
                                                     {"Completed", false},
                                                     {"Phase", phaseOrdinal(phase)},
                                                     {"Descriptor", descriptor}});
    };
    const auto result = [self, serial](const std::string& descriptor, TransferResult outcome,
                                       KDX::Status status, const std::string& message) {
        const auto node = std::static_pointer_cast<FirmwareTransfer>(self.lock());
        if (!node) return;
        // Removal goes by serial alone, so it has to happen before a successor is stored. start()
        // relies on this: stop() of the old engine returns after this callback, and add() comes
        // later. The engine is also out of the storage before the final event is sent.
        node->mStorage->remove(serial);
        ltjson::Json::object event{{"Serial", serial},
                                   {"Result", static_cast<int>(outcome)},
                                   {"Completed", outcome == TRANSFER_OK},
                                   {"Descriptor", descriptor}};
        if (outcome == FAILED_WITH_ERROR) event.emplace_back("ErrorCode", static_cast<int>(status));
        if (outcome != TRANSFER_OK && !message.empty()) event.emplace_back("ErrorDetails", message);
        node->sendEvent(serial, ltjson::Json(std::move(event)));
    };
    return std::make_shared<FirmwareTransporter>(mLattice, serial, progress, result, mTiming);
}

// Answers OK when the same package is already in transfer, ACCEPTED when a new job was taken on,
// and an error otherwise. The caller holds the serial's turn; without it two starts could both
// find the storage empty and overwrite each other's engine.
Response FirmwareTransfer::start(const std::shared_ptr<Device>& device, const std::string& serial,
                                 const std::string& uri, std::vector<std::uint8_t>&& data) {
    if (data.size() < kMinimumImageSize || getKOFFormat(data) == 0 || data[3] == '0') {
        return Response::makeError(BAD_REQUEST, "Invalid file format");
    }
    // Both are read now because data is moved into the engine further down.
    const std::string descriptor = getDescriptor(uri, data);
    const std::uint32_t packageId = getPackageId(uri, data);
    const std::string body = answerBody(descriptor, packageId).dump();

    if (const auto running = mStorage->get(serial)) {
        if (running->getDescriptor() == descriptor) {
            if (running->isPaused()) running->resume();
            return Response(OK, body, {}, {});
        }
        // Returns once the old transfer has ended and reported CANCELLED.
        running->stop();
    }

    const auto engine = makeEngine(serial);
    const Response setUp =
        engine->setup(packageId, descriptor, std::move(data), mFinalizationWaitTime);
    if (setUp.status() != OK) return setUp;
    // Stored before the job is started: a transfer that ended quickly would otherwise remove
    // nothing and then be stored as a dead engine.
    mStorage->add(serial, engine);

    const std::weak_ptr<FirmwareTransporter> weakEngine = engine;
    const auto job = [weakEngine](DeviceWorker& worker) {
        const auto running = weakEngine.lock();
        if (!running) return;
        // When the device's jobs stop (the service stops) the transfer ends as if stopped,
        // so that the stop need not sit out the rest of it.
        const DeviceWorker::StopHook stopped = worker.onStop([weakEngine] {
            if (const auto engine = weakEngine.lock()) engine->cancel();
        });
        // Runs the whole transfer inside the job. The local pointer keeps the engine alive after
        // its result callback has taken it out of the storage, and the stop hook lasts until the
        // job returns.
        running->transfer();
    };
    // An engine whose transfer never runs leaves the storage: stopping it would wait for ever.
    Response started;
    try {
        started = device->startWorking(DeviceWorker::kIdle, job);
    } catch (...) {
        mStorage->remove(serial);
        throw;
    }
    if (started.status() != ACCEPTED) {
        mStorage->remove(serial);
        return Response(started.status(), {}, {}, {});
    }
    return Response(ACCEPTED, body, {}, {});
}

Response FirmwareTransfer::pause(const std::string& serial) {
    const auto engine = mStorage->get(serial);
    if (!engine) return Response::makeError(BAD_REQUEST, "No ongoing transfer");
    engine->pause();
    return Response(OK, {}, {}, {});
}

Response FirmwareTransfer::resume(const std::string& serial) {
    const auto engine = mStorage->get(serial);
    if (!engine) return Response::makeError(BAD_REQUEST, "No ongoing transfer");
    engine->resume();
    return Response(OK, {}, {}, {});
}

// The device is asked first, through a probe without callbacks, so a state comes back even if no
// engine is held here. The stored engine just adds progress, phase and the Paused member, which is
// left out when false.
Response FirmwareTransfer::getInfo(const std::string& serial) const {
    if (!findDevice(serial)) return Response::makeError(NOT_FOUND, "Device not available");
    const FirmwareTransporter probe(mLattice, serial, {}, {}, mTiming);
    const auto info = probe.getInfo();
    if (info.status() != OK) return info;
    const ltjson::Json& content = info.content();
    // Taken as a signed 16-bit number: 65535 in the answer becomes -1.
    const int state = static_cast<std::int16_t>(content["state"].int_value());
    ltjson::Json::object answer{{"State", state}};
    const std::string descriptor = info.getDescriptor();
    if (!descriptor.empty()) answer.emplace_back("Descriptor", descriptor);
    if (state == FirmwareTransporter::Failed || state == FirmwareTransporter::Blocked) {
        answer.emplace_back(
            "Reason", static_cast<int>(static_cast<std::int16_t>(content["reason"].int_value())));
    }
    if (state == FirmwareTransporter::Receiving || state == FirmwareTransporter::Blocked) {
        if (const auto engine = mStorage->get(serial)) {
            answer.emplace_back("ProgressPercentage", static_cast<int>(engine->getProgress()));
            answer.emplace_back("Phase", phaseOrdinal(engine->getPhase()));
            if (engine->isPaused()) answer.emplace_back("Paused", true);
        } else if (info.getSize() != 0) {
            // Without an engine the share comes from the device's own counts: 300 of 1200 bytes
            // give 25, and more bytes than the size give 100. The size was checked for zero above,
            // before the division.
            const std::uint64_t transferred = info.getTransferred();
            const std::uint64_t size = info.getSize();
            answer.emplace_back(
                "ProgressPercentage",
                transferred > size ? 100 : static_cast<int>(transferred * 100 / size));
        }
    }
    return Response(OK, ltjson::Json(std::move(answer)).dump(), {}, {});
}

Response FirmwareTransfer::cancel(const std::string& serial) {
    // The engine here is stopped first, so that the state read below is not that of a transfer it
    // is still driving. The device is asked even with no engine, since it can hold a transfer that
    // this storage does not know.
    if (const auto engine = mStorage->get(serial)) engine->stop();
    const FirmwareTransporter probe(mLattice, serial, {}, {}, mTiming);
    const auto state = probe.getState();
    if (state.status() != OK) return state;
    switch (state.state) {
        case FirmwareTransporter::Idle:
            return Response::makeError(NOT_FOUND, "No active transfer");
        case FirmwareTransporter::Receiving:
        case FirmwareTransporter::Received:
        case FirmwareTransporter::Failed:
            return probe.cancelDevice();
        case FirmwareTransporter::Blocked:
            switch (state.reason) {
                case 1:
                    return probe.cancelDevice();
                case 2:
                    return Response::makeError(CONFLICT, "Already canceling");
                case 3:
                    return Response::makeError(CONFLICT, "Already finalizing");
                case 4:
                    return Response::makeError(CONFLICT, "Device is busy");
                case 0:
                    return Response::makeError(INTERNAL_SERVER_ERROR,
                                               "Undefined reason in the transfer info response");
                default:
                    return Response::makeError(INTERNAL_SERVER_ERROR,
                                               "Unknown reason in the transfer info response");
            }
        default:
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       "Unknown state in the transfer info response");
    }
}

// An empty Response means go on; callers test empty(), not the status. The serial is filled in
// either way. A known sub-resource under the wrong verb gives BAD_METHOD, so DELETE on AB12/Status
// ends there, while AB12/other gives NOT_FOUND.
Response FirmwareTransfer::refusal(const Header& header, TransferSubResource served,
                                   std::string& serial) const {
    TransferSubResource sub = Invalid;
    parsePath(header, serial, sub);
    if (serial.empty()) return Response::makeError(BAD_METHOD, "No serial");
    if (sub == served) return Response();
    if (sub == Transfer || sub == Status) {
        return Response::makeError(BAD_METHOD, "Operation not supported");
    }
    return Response::makeError(NOT_FOUND, "Unknown resource");
}

Response FirmwareTransfer::post(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Response refused = refusal(header, Transfer, serial);
    if (!refused.empty()) return refused;
    // One start or cancel of a watch at a time: a second image waits until the first is
    // stopped and replaced, and a cancel never meets a half-made engine.
    const SerialTurn turn(*this, serial);
    // Looked up after the turn was granted, since the watch may have left while the request
    // waited.
    const auto device = findDevice(serial);
    if (!device) return Response::makeError(NOT_FOUND, "Device not available");
    const std::string uri = body["FirmwareFileURI"].string_value();
    std::vector<std::uint8_t> data;
    // The file is read before start() touches a running transfer, so a bad path leaves that one
    // going.
    const Response read = readFile(uri, data);
    if (read.status() != OK) return read;
    return start(device, serial, uri, std::move(data));
}

Response FirmwareTransfer::get(const Header& header, const ltjson::Json&) {
    std::string serial;
    Response refused = refusal(header, Transfer, serial);
    return refused.empty() ? getInfo(serial) : refused;
}

Response FirmwareTransfer::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    // The status events of the transfers arrive here; their listeners get them from the server.
    if (refusal(header, Status, serial).empty()) return Response(OK, {}, {}, {});
    Response refused = refusal(header, Pause, serial);
    if (!refused.empty()) return refused;
    const ltjson::Json& state = body["State"];
    // A missing member and a text such as "true" both fail this test, so neither is taken for
    // false, which would resume the transfer.
    if (state.type() != ltjson::Json::BOOL) {
        return Response::makeError(BAD_REQUEST, "Missing or invalid State-parameter");
    }
    if (!findDevice(serial)) return Response::makeError(NOT_FOUND, "Device not available");
    return state.bool_value() ? pause(serial) : resume(serial);
}

Response FirmwareTransfer::del(const Header& header, const ltjson::Json&) {
    std::string serial;
    Response refused = refusal(header, Transfer, serial);
    if (!refused.empty()) return refused;
    // Shares the turn with post(), which gives it back once start() returns, so a DELETE waits for
    // the start and not for the whole transfer.
    const SerialTurn turn(*this, serial);
    if (!findDevice(serial)) return Response::makeError(NOT_FOUND, "Device not available");
    return cancel(serial);
}

}  // namespace KDX
