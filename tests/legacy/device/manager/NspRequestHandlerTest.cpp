#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kbem/KflParser.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/device/nspdevice/NspRequestHandler.h"
#include "legacy/parley/protocols/CspHost.h"
#include "support/LogCapture.h"

using namespace kfltest;
using discoverytest::waitFor;
using legacysim::NspMessage;
using testsupport::LogCapture;

namespace {

constexpr std::uint8_t kPc = 0x01;
constexpr std::uint8_t kDevice = 0x02;
constexpr std::uint8_t kRequireAck = 0x04;
constexpr std::uint8_t kAck = 0x08;
constexpr std::uint8_t kFailed = 0x01;

const char* const kVolume = "<kfl><DeviceSettings><Volume>7</Volume></DeviceSettings></kfl>";

// A request of the watch's own: the 6-byte path header (bytes 4 and 5 set), then KBEM.
NspMessage deviceRequest(std::uint8_t subId, std::uint8_t flags, std::uint16_t number,
                         const Bytes& kbem = encoded(kVolume)) {
    NspMessage request;
    request.id = 18;
    request.subId = subId;
    request.flags = flags;
    request.packetNumber = number;
    request.data = {0, 0, 0, 0, 1, 1};
    request.data.insert(request.data.end(), kbem.begin(), kbem.end());
    return request;
}

// The replies to the watch's request of `number`.
std::vector<NspMessage> repliesTo(const legacysim::SimWatch& watch, std::uint16_t number) {
    std::vector<NspMessage> out;
    for (const NspMessage& reply : watch.hostReplies())
        if (reply.packetNumber == number) out.push_back(reply);
    return out;
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::string answer;
    static bool callback(void* context, bool, const std::string& request, std::string& answer) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->requests.push_back(request);
        answer = self->answer;
        return true;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests;
    }
};

// A watch found by the device manager, its descriptors at hand, and a handler listening.
struct Listening {
    // The callback is installed before listening starts, as the owner would.
    explicit Listening(std::uint32_t maxDataSize = 1024, Recorder* recorder = nullptr)
        : found(identity(1, maxDataSize)) {
        if (!found.device) return;
        if (recorder) {
            handler.mCallbackContext = recorder;
            handler.mCallback = &Recorder::callback;
        }
        found.sim.watch.setBlob(18, 2, descriptorBlob());
        listening = handler.startListening(found.device.get());
    }
    LibraryFolder library;
    Found found;
    NspRequestHandler handler;  // stops, and joins its thread, before the device goes
    bool listening = false;
};

}  // namespace

// The answers a request of the watch gets, as its header, flags and data say.
TEST(NspRequestHandler, PlainRepliesToDeviceRequests) {
    Listening rig;
    ASSERT_TRUE(rig.listening);
    legacysim::SimWatch& watch = rig.found.sim.watch;
    struct Row {
        const char* name;
        NspMessage request;
        bool failed;
    };
    NspMessage noByte4 = deviceRequest(1, kDevice | kRequireAck, 0);
    noByte4.data[4] = 0;
    NspMessage noByte5 = deviceRequest(1, kDevice | kRequireAck, 0);
    noByte5.data[5] = 0;
    NspMessage short14 = deviceRequest(1, kDevice | kRequireAck, 0);
    short14.data.resize(14);
    std::vector<Row> rows = {
        {"set request", deviceRequest(1, kDevice | kRequireAck, 0), false},
        {"get request", deviceRequest(0, kDevice | kRequireAck, 0), false},
        {"byte 4 zero", noByte4, true},
        {"byte 5 zero", noByte5, true},
        {"14 data bytes", short14, true},
        {"undecodable", deviceRequest(1, kDevice | kRequireAck, 0, Bytes(20, 0xEE)), true},
    };
    std::uint16_t number = 100;
    for (Row& row : rows) {
        row.request.packetNumber = ++number;
        watch.sendRequest(row.request);
        ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, number).empty(); })) << row.name;
        // One reply, and no second one behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<NspMessage> replies = repliesTo(watch, number);
        ASSERT_EQ(1u, replies.size()) << row.name;
        EXPECT_EQ(row.request.subId, replies[0].subId) << row.name;
        EXPECT_TRUE(replies[0].data.empty()) << row.name;
        if (row.failed) {
            EXPECT_EQ(kFailed, replies[0].errorFlags) << row.name;
            EXPECT_FALSE(replies[0].flags & kAck) << row.name;
        } else {
            EXPECT_EQ(0, replies[0].errorFlags) << row.name;
            EXPECT_EQ(kPc | kAck, replies[0].flags) << row.name;
        }
    }
    // Without REQUIRE_ACK nothing comes back, also for a malformed request; the request behind
    // them shows the host had read them.
    NspMessage quietBad = noByte4;
    quietBad.flags = kDevice;
    quietBad.packetNumber = 200;
    watch.sendRequest(quietBad);
    watch.sendRequest(deviceRequest(1, kDevice, 201));
    watch.sendRequest(deviceRequest(1, kDevice | kRequireAck, 202));
    ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 202).empty(); }));
    EXPECT_TRUE(repliesTo(watch, 200).empty());
    EXPECT_TRUE(repliesTo(watch, 201).empty());
}

// Packets of id 18 that are no requests go on to the response handlers.
TEST(NspRequestHandler, AcknowledgementsAndSubId2AreNoRequests) {
    NspRequestHandler handler;
    auto packet = [](std::uint8_t subId, std::uint8_t flags) {
        Parley::NspPacket p;
        p.id = 18;
        p.subId = subId;
        p.flags = flags;
        p.dataSize = 20;
        p.data[4] = p.data[5] = 1;
        return p;
    };
    Parley::NspPacket ack = packet(1, kDevice | kAck);
    Parley::NspPacket sub2 = packet(2, kDevice | kRequireAck);
    Parley::NspPacket fromPc = packet(1, kPc | kRequireAck);
    EXPECT_FALSE(handler.processPacket(ack));
    EXPECT_FALSE(handler.processPacket(sub2));
    EXPECT_FALSE(handler.processPacket(fromPc));
    Parley::NspPacket request = packet(0, kDevice);
    EXPECT_TRUE(handler.isRequest(request));
}

namespace {

class CspHostedDevice : public KflTestDevice {
public:
    explicit CspHostedDevice(const NspExtendedDeviceInfo& info) : KflTestDevice(info, nullptr) {
        mpHost = std::make_shared<Parley::CspHost>();
    }
};

}  // namespace

// A device on another kind of host cannot be listened to.
TEST(NspRequestHandler, StartListeningOnACspHostIsRefused) {
    CspHostedDevice device{NspExtendedDeviceInfo()};
    NspRequestHandler handler;
    LogCapture log;
    EXPECT_FALSE(handler.startListening(&device));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "NspRequestHandler: Failed to start listening"));
    handler.stopListening();
    EXPECT_FALSE(handler.startListening(nullptr));
}

// Forced reloads swap the registry's contents while the poll thread decodes a stream of
// requests: every request decodes against a full registry.
TEST(NspRequestHandler, ReloadsBesideRequestsNeverDecodeAgainstAnEmptyRegistry) {
    Recorder recorder;
    Listening rig(1024, &recorder);
    ASSERT_TRUE(rig.listening);
    legacysim::SimWatch& watch = rig.found.sim.watch;
    constexpr std::uint16_t kRequests = 40;
    std::atomic<bool> sending{true};
    std::thread device([&] {
        for (std::uint16_t n = 1; n <= kRequests; ++n) {
            watch.sendRequest(
                deviceRequest(1, kDevice | kRequireAck, static_cast<std::uint16_t>(1000 + n)));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        sending = false;
    });
    unsigned reloads = 0;
    while (sending || reloads < 3) {
        EXPECT_EQ(DEVICE_RESULT_OK, rig.found.device->loadDescriptor(true));
        ++reloads;
    }
    device.join();
    ASSERT_TRUE(waitFor([&] { return recorder.taken().size() == kRequests; }));
    EXPECT_GE(reads(watch, 18, 2), 4u);
    for (const std::string& request : recorder.taken())
        EXPECT_NE(std::string::npos, request.find("<Volume>7</Volume>")) << request;
    for (const NspMessage& reply : watch.hostReplies()) EXPECT_EQ(0, reply.errorFlags);
}

// An answer from the callback reaches the watch in acknowledged packets from the handler's own
// thread; the poll thread keeps routing meanwhile, and a second answer waits its turn with
// the FAILED reply.
TEST(NspRequestHandler, CallbackAnswerGoesOutInAcknowledgedPackets) {
    Recorder recorder;
    recorder.answer = "<kfl><DeviceSettings><Volume>9</Volume><Name>" + std::string(20, 'a') +
                      "</Name></DeviceSettings></kfl>";
    Listening rig(32, &recorder);
    ASSERT_TRUE(rig.listening);
    legacysim::SimWatch& watch = rig.found.sim.watch;

    watch.holdAnswerAcks(true);
    watch.sendRequest(deviceRequest(0, kDevice | kRequireAck, 7));
    ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 7).empty(); }));
    // The first answer packet waits for its acknowledgement; the poll thread is free.
    watch.setBattery(42);
    EXPECT_EQ(42, rig.found.device->getBatteryLevel());
    watch.sendRequest(deviceRequest(0, kDevice | kRequireAck, 8));
    ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 8).empty(); }));
    EXPECT_EQ(kFailed, repliesTo(watch, 8)[0].errorFlags);
    EXPECT_EQ(1u, repliesTo(watch, 7).size());

    watch.holdAnswerAcks(false);
    BKFL::KflParser parser;
    const Bytes blob = descriptorBlob();
    parser.decode(blob.data(), blob.size());
    std::string decoded;
    ASSERT_TRUE(waitFor([&] {
        // The answer packets carry the records behind their 6-byte header.
        Bytes kbem{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
        for (const NspMessage& reply : repliesTo(watch, 7)) {
            EXPECT_EQ(kPc | kAck, reply.flags);
            EXPECT_LE(reply.data.size(), 32u);
            kbem.insert(kbem.end(), reply.data.begin() + 6, reply.data.end());
        }
        if (repliesTo(watch, 7).size() < 2) return false;
        try {
            std::ostringstream out;
            parser.decodeToKfl(kbem.data(), kbem.size(), out);
            decoded = out.str();
        } catch (...) {
            return false;
        }
        return decoded.find(std::string(20, 'a')) != std::string::npos;
    }));
    EXPECT_NE(std::string::npos, decoded.find("<Volume>9</Volume>"));
    rig.handler.stopListening();
}

// While a path task of the device's own waits on id 18, a data answer would take its
// acknowledgements: the request gets the FAILED reply instead.
TEST(NspRequestHandler, DataAnswerBesideAPathTaskIsRefused) {
    Recorder recorder;
    recorder.answer = "<kfl><DeviceSettings><Volume>9</Volume></DeviceSettings></kfl>";
    Listening rig(1024, &recorder);
    ASSERT_TRUE(rig.listening);
    legacysim::SimWatch& watch = rig.found.sim.watch;
    watch.setSilent(18, 0);
    enddevicetest::NspWait wait(300);
    std::thread reader([&] {
        std::string reply;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
                  rig.found.device->getKflData("<kfl.DeviceSettings.Volume/>", reply));
    });
    ASSERT_TRUE(waitFor([&] { return watch.count(18, 0) > 0; }));
    watch.sendRequest(deviceRequest(0, kDevice | kRequireAck, 21));
    ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 21).empty(); }));
    reader.join();
    ASSERT_EQ(1u, repliesTo(watch, 21).size());
    EXPECT_EQ(kFailed, repliesTo(watch, 21)[0].errorFlags);
}
