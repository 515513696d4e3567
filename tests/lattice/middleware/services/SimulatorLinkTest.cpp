// The built-in services and the watch resources of the device simulator, read over a TCP link
// from this process's node, as the device service reads a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SimMetadata.h"
#include "SimulatorProcess.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/services/LatticeServicesInstance.h"
#include "lattice/middleware/services/LaunchableModule.h"
#include "lattice/middleware/services/StartupClient.h"
#include "lattice/middleware/services/MetadataStreamParser.h"
#include "lattice/middleware/services/ServiceTestSupport.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "platform/ltport/LtPort.h"
#include "support/WaitFor.h"

namespace lattice::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::waitFor;

// Gives NOT_USED for a serial number without an entry, so callers can poll before the route
// exists. The state is copied while the mutex is held, because the entry may change or go once it
// is released.
RouteState routeState(const std::string& serial) {
    RoutingTable& table = Lattice::getInstance().getCommunication()->getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    const RoutingTableEntry* entry = table.getEntry(KelvorSerial(serial.c_str()));
    const RouteState state =
        entry != nullptr ? static_cast<RouteState>(entry->routeState) : ROUTE_STATE_NOT_USED;
    LtRecursiveMutexUnlock(&table.getMutex());
    return state;
}

// A simulator of its own (folder, serial, port) per test, this node linked to it by TCP.
class SimulatorLinkTest : public ::testing::Test {
protected:
    // The simulator has to listen before the link is made, and this node has to run before it can
    // have a client or an adapter. The wait at the end lets each test send remote requests at
    // once.
    void SetUp() override {
        // The process id keeps test processes running side by side apart, the counter the tests
        // within one process. Process 4711 gives its first test the serial number SL4711X1 and a
        // folder with the same tag.
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "X" + std::to_string(++counter);
        mSerial = "SL" + tag;
        mRoot = fs::temp_directory_path() / ("kdx-simlink-" + tag);
        fs::create_directories(mRoot / "work");
        mPort = freePort(SOCK_STREAM);
        ASSERT_TRUE(startSimulator(mSimulator, mSerial, mPort, mSimulatorArguments));
        ASSERT_EQ(initialize("SIMLINK01", Config{}), 200u);
        onContext(kKdx, [&] { mPeer = std::make_unique<ServiceClient>(kKdx, SimMetadata); });
        mAdapter = linkTo(mSerial, mPort);
        ASSERT_NE(mAdapter, nullptr);
        ASSERT_TRUE(waitFor([&] { return routeState(mSerial) == ROUTE_STATE_ESTABLISHED; }));
    }

    // The client and the adapter use the node, so both go before shutdown(). The simulator is
    // stopped after this node has left it.
    void TearDown() override {
        releaseOnContext(mPeer);
        if (mAdapter != nullptr) {
            mAdapter->disable(true);
            Communication::freeTcpIpClientInterface(mAdapter);
        }
        shutdown();
        // The lost-route test kills its simulator, and a failed SetUp() may never have started
        // one. In the other cases the exit status is checked too, so a simulator that ends badly
        // fails the test.
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        // With an error code remove_all reports a failure instead of throwing, so a leftover
        // folder doesn't fail the test.
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    // Each serial number gets its own file tree below mRoot, so two simulators don't share files.
    // Starting again with the same serial number and port brings the node back where its peers
    // expect it.
    bool startSimulator(SimulatorProcess& simulator, const std::string& serial,
                        std::uint16_t port, const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--serial", serial, "--port", std::to_string(port)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"--fsroot", (mRoot / serial / "fsroot/").string()});
        return simulator.start(arguments, (mRoot / "work").string());
    }

    // Returns an enabled adapter that the caller must disable and free, or null.
    static CommAdapter* linkTo(const std::string& serial, std::uint16_t port) {
        CommAdapter* adapter = Communication::createTcpIpClientInterface();
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        // The route is added first, and enable() is tried only if that gave 200. Either failure
        // frees the adapter here, so the caller has nothing to clean up.
        if (adapter != nullptr &&
            (adapter->addRoute(address.c_str(), serial.c_str(), 0, false, handle) != 200u ||
             adapter->enable() != 200u)) {
            Communication::freeTcpIpClientInterface(adapter);
            return nullptr;
        }
        return adapter;
    }

    // The /net/ prefix with the serial number makes ServiceClient ask the simulator to resolve the
    // path: "/Info" becomes "/net/SL4711X1/Info".
    std::string path(const std::string& resource) const { return "/net/" + mSerial + resource; }

    template <typename... Args>
    ServiceAnswer ask(const std::string& resource, std::uint8_t type, const Args&... args) {
        return mPeer->request(path(resource).c_str(), type, args...);
    }

    fs::path fsroot() const { return mRoot / mSerial / "fsroot"; }

    // Read by SetUp(), so a derived fixture must fill it before it calls the base version.
    std::vector<std::string> mSimulatorArguments;
    std::string mSerial;
    fs::path mRoot;
    std::uint16_t mPort = 0;
    SimulatorProcess mSimulator;
    std::unique_ptr<ServiceClient> mPeer;
    CommAdapter* mAdapter = nullptr;
};

bool contains(const std::vector<std::string>& fields, const std::string& text) {
    return std::find(fields.begin(), fields.end(), text) != fields.end();
}

TEST_F(SimulatorLinkTest, PeerReadsInfoTimeMetadataAndModulesOverTheLink) {
    ServiceAnswer a = ask("/Lattice/Info", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "4.1.2-00000000", "1", "9", "1", "9"}));

    a = ask("/Lattice/Time", REQUEST_SUBSCRIBE);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, INT64);
    // The client is new and has one subscription, so notification 0 is the time, and it can't be
    // earlier than the time in the answer to the subscription.
    ASSERT_TRUE(mPeer->waitForNotifications(1));
    EXPECT_GE(mPeer->notifications()[0].number, a.number);
    EXPECT_EQ(ask("/Lattice/Time", REQUEST_UNSUBSCRIBE).result, 200u);

    // The whole stream parses into the simulator's metadata, its own resources and types too.
    Counting receiver;
    services::MetadataStreamParser parser(nullptr, SimMetadata);
    a = ask("/Meta/MetadataStream", REQUEST_GET);
    // The id of the first request names the stream. Each further GET passes it along to continue
    // there instead of starting a new stream.
    const std::uint16_t owner = a.requestId;
    // 100 means that another chunk follows. The limit of 500 ends the loop if the simulator never
    // finishes.
    for (int chunks = 0; a.result == 100u && chunks < 500; ++chunks) {
        const std::uint8_t* data = a.bytes.data();
        std::size_t length = a.bytes.size();
        ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
        a = ask("/Meta/MetadataStream", REQUEST_GET, owner);
    }
    // The last chunk comes with 200 and ends the loop before it is parsed, so it is fed to the
    // parser here. Without that, isComplete() could not hold.
    ASSERT_EQ(a.result, 200u);
    const std::uint8_t* data = a.bytes.data();
    std::size_t length = a.bytes.size();
    ASSERT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
    EXPECT_TRUE(parser.isComplete());
    const metadata::Header& header = *SimMetadata.getHeader();
    // The simulator's /peer subtree and its own contexts come on top of the built-in map.
    EXPECT_GE(receiver.counts[1], header.resourceCount);
    EXPECT_GE(receiver.counts[5], header.dataTypeCount);
    EXPECT_GE(receiver.counts[7], SimMetadata.countNumberOfStrings());

    a = ask("/Lattice/System/Launcher", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_TRUE(contains(a.fields, "LtSrv"));
    EXPECT_TRUE(contains(a.fields, "StartupProvider"));
    EXPECT_TRUE(contains(a.fields, "BypassProvider"));

    // Every /Meta request above was counted.
    a = ask("/Sim/MetaRequests", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    // At least two requests: the one that opened the stream and one that continued it.
    EXPECT_GE(a.number, 2);
}

TEST_F(SimulatorLinkTest, WatchResourcesAnswerWithTheirValueKinds) {
    ServiceAnswer a = ask("/Info", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", mSerial, "1", "Kelvor", "1", "Quarrymoor",
                                                  "1", "Quarrymoor watch", "1", "2.4.1", "1",
                                                  "B2"}));

    // Mode: an enumeration in a record, the earlier mode absent until a switch.
    EXPECT_EQ(ask("/System/Mode", REQUEST_GET).fields, (std::vector<std::string>{"1", "5", "0"}));
    // Set through one path and read through the other, so both must show the same mode. An absent
    // member is a lone "0": the record {1, 5, 0} says mode 5 and no earlier mode, and after the
    // switch {1, 3, 1, 5} says mode 3 and earlier mode 5.
    EXPECT_EQ(ask("/Device/System/Mode", REQUEST_PUT, std::uint8_t{3}).result, 200u);
    EXPECT_EQ(ask("/System/Mode", REQUEST_GET).fields,
              (std::vector<std::string>{"1", "3", "1", "5"}));
    EXPECT_EQ(ask("/System/Mode", REQUEST_PUT, std::uint8_t{6}).result, 400u);

    // Nested record with absent optional members at both levels and an array.
    a = ask("/Dev/Sample", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "1", "1", "2", "1", "1", "601234567", "1",
                                                  "249876543", "0", "1", "3", "120", "135",
                                                  "150", "0"}));

    const std::int64_t set = 1700000000;
    EXPECT_EQ(ask("/Dev/Time", REQUEST_PUT, set).result, 200u);
    a = ask("/Dev/Time", REQUEST_GET);
    EXPECT_GE(a.number, set);
    // The clock runs on from the value that was set; 30 leaves room for a slow machine.
    EXPECT_LE(a.number, set + 30);
    EXPECT_EQ(ask("/Dev/System/Memory/Free", REQUEST_GET).number, 262144);

    // Path parameters.
    EXPECT_EQ(ask("/Dev/Slot/2/Name", REQUEST_GET).text, "Slot 2");
    EXPECT_EQ(ask("/Dev/Slot/7/Name", REQUEST_GET).result, 416u);

    // Busy state: UINT8 notifications.
    a = ask("/Sync/BusyState", REQUEST_SUBSCRIBE);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.number, 0);
    EXPECT_EQ(ask("/Sync/BusyState", REQUEST_PUT, std::uint8_t{2}).result, 200u);
    // The current value may be notified first; the change must follow.
    ASSERT_TRUE(waitFor([&] {
        // The whole list is searched on each poll, because the position of the change isn't fixed:
        // it may be first or come after the notification of the initial value.
        for (const ServiceAnswer& n : mPeer->notifications()) {
            if (n.number == 2) return true;
        }
        return false;
    }));
    for (const ServiceAnswer& n : mPeer->notifications()) {
        EXPECT_EQ(n.type, UINT8);
    }
}

TEST_F(SimulatorLinkTest, FileSystemReadsAndWritesInPartsAndListsInPages) {
    const char* const kFile = "logs/a.bin";
    EXPECT_EQ(ask("/Dev/FileSystem/DirectoryCreate", REQUEST_PUT, "logs").result, 200u);
    // Creating a directory that exists is a conflict, not a silent success.
    EXPECT_EQ(ask("/Dev/FileSystem/DirectoryCreate", REQUEST_PUT, "logs").result, 409u);

    std::vector<std::uint8_t> bytes(600);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast wraps at 256: index 36 gives 252, index 37 gives 3. Byte 300, the first of the
        // second half, is 2100 mod 256 = 52 and not 0, so halves stored in the wrong order would
        // be noticed.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    StreamBlock first({bytes.begin(), bytes.begin() + 300});
    // Sending a block moves its position, so each request gets a fresh one.
    StreamBlock gap({bytes.begin() + 300, bytes.end()});
    StreamBlock second({bytes.begin() + 300, bytes.end()});
    EXPECT_EQ(ask("/Dev/FileSystem/Stream", REQUEST_PUT, kFile, std::uint32_t{0}, first.value())
                  .result,
              200u);
    // A part that would leave a gap is refused.
    EXPECT_EQ(ask("/Dev/FileSystem/Stream", REQUEST_PUT, kFile, std::uint32_t{301}, gap.value())
                  .result,
              416u);
    // Offset 300 is exactly the current end of the file. That it is accepted, and that the file
    // later has 600 bytes, also shows that the refused part at 301 changed nothing.
    EXPECT_EQ(ask("/Dev/FileSystem/Stream", REQUEST_PUT, kFile, std::uint32_t{300}, second.value())
                  .result,
              200u);

    std::vector<std::uint8_t> read;
    ServiceAnswer a;
    // The number of bytes read so far is the next offset, so the simulator may choose the size of
    // each part. The limit of 10000 ends the loop if the answers never turn to 200.
    do {
        a = ask("/Dev/FileSystem/Stream", REQUEST_GET, kFile,
                static_cast<std::uint32_t>(read.size()));
        read.insert(read.end(), a.bytes.begin(), a.bytes.end());
    } while (a.result == 100u && read.size() < 10000);
    EXPECT_EQ(a.result, 200u);
    ASSERT_EQ(read.size(), bytes.size());
    EXPECT_EQ(read, bytes);

    // Pages: every name once, over more than one page.
    fs::create_directories(fsroot() / "many" / "sub");
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("file-with-a-longish-name-" + std::to_string(100 + i) + ".kbm");
        // Written straight into the simulator's folder, not over the link, so the listing is
        // checked against files it had no part in creating.
        std::ofstream(fsroot() / "many" / names.back()) << i;
    }
    std::string listed;
    int pages = 0;
    // The parameter here is a page number, unlike the byte offset of a stream. The texts are
    // joined, so a name is found whichever page it is on.
    do {
        a = ask("/Dev/FileSystem/DirectoryList", REQUEST_GET, "many",
                static_cast<std::uint16_t>(pages));
        listed += a.text;
        ++pages;
    } while (a.result == 100u && pages < 100);
    EXPECT_EQ(a.result, 200u);
    EXPECT_GT(pages, 1);
    EXPECT_NE(listed.find("\"dirs\":[\"sub\"]"), std::string::npos) << listed;
    for (const std::string& name : names) {
        // Equal first and last positions mean that the name isn't listed twice. They are also
        // equal when the name is missing, as both are npos then, so the next check is needed as
        // well.
        EXPECT_EQ(listed.find(name), listed.rfind(name)) << name;
        EXPECT_NE(listed.find(name), std::string::npos) << name;
    }

    // The order of the rows matters: the directory can be deleted only after the file in it, and
    // each repeated delete then finds nothing. Names that climb out with ".." get 400, while the
    // absolute name gets 404, like a file that doesn't exist.
    const struct {
        const char* resource;
        const char* name;
        Result result;
    } puts[] = {
        {"/Dev/FileSystem/DirectoryDelete", "logs", 409u},  // not empty
        {"/Dev/FileSystem/FileDelete", kFile, 200u},
        {"/Dev/FileSystem/FileDelete", kFile, 404u},
        {"/Dev/FileSystem/DirectoryDelete", "logs", 200u},
        {"/Dev/FileSystem/DirectoryDelete", "logs", 404u},
        // Names stay inside the simulator's folder.
        {"/Dev/FileSystem/FileDelete", "../outside", 400u},
        {"/Dev/FileSystem/DirectoryCreate", "a/../../b", 400u},
        {"/Dev/FileSystem/FileDelete", "/etc/hostname", 404u},
    };
    for (const auto& c : puts) {
        SCOPED_TRACE(std::string(c.resource) + " " + c.name);
        EXPECT_EQ(ask(c.resource, REQUEST_PUT, c.name).result, c.result);
    }
    EXPECT_EQ(ask("/Dev/FileSystem/Stream", REQUEST_GET, "../x", std::uint32_t{0}).result, 400u);
    EXPECT_EQ(ask("/Dev/FileSystem/Stream", REQUEST_GET, "nothing", std::uint32_t{0}).result,
              404u);
    // From fsroot, "a/../../b" would end up beside it in the folder of this serial number, so this
    // is where a wrongly created directory would appear.
    EXPECT_FALSE(fs::exists(mRoot / mSerial / "b"));
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 13 alone repeats after 256 bytes; i / 509 shifts the pattern by one every 509 bytes.
        // Bytes 0 and 256 are both 0, but byte 512 is 1, so parts that were swapped or repeated
        // show up.
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    }
    return bytes;
}

// Reads the file as it is on disk, not through the link. A file that can't be opened gives an
// empty vector, as an empty file does.
std::vector<std::uint8_t> fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file name and offset go first; the simulator asks for each part of the stream with 100.
TEST_F(SimulatorLinkTest, StreamPutWritesAFileInPartsWhole) {
    // The sizes cover no data, one chunk filled to its limit and many chunks. The last row depends
    // on the one before it: its offset 5000 is the size that row leaves behind.
    const struct {
        const char* name;
        std::size_t size;
        std::uint32_t offset;
    } cases[] = {
        {"empty.bin", 0, 0},
        {"one.bin", ByteStream::kMaxChunkLength, 0},
        {"many.bin", 5000, 0},
        {"many.bin", 1000, 5000},  // continues the file
    };
    std::vector<std::uint8_t> many;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        const std::vector<std::uint8_t> bytes = pattern(c.size);
        StreamBlock stream(bytes);
        const ServiceAnswer a = ask("/Dev/FileSystem/Stream", REQUEST_PUT, c.name, c.offset,
                                    stream.value());
        EXPECT_EQ(a.result, 200u);
        std::vector<std::uint8_t> expected = bytes;
        // For many.bin the expected contents add up over the rows: 5000 bytes after the first and
        // 6000 after the second, so a PUT that cut off the earlier part would be caught.
        if (std::string(c.name) == "many.bin") {
            many.insert(many.end(), bytes.begin(), bytes.end());
            expected = many;
        }
        EXPECT_EQ(fileBytes(fsroot() / c.name), expected);
    }
    // A finished PUT has to give back its stream slot; one still held after the loop would be
    // counted here.
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
}

// The flags of the stream PUT: also when the caller asked for no answer, since the parts need
// theirs and so does the slot.
class SimulatorLostRouteTest : public SimulatorLinkTest,
                               public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(SimulatorLostRouteTest, LostRouteMidStreamEndsThePutAndFreesTheSlot) {
    const fs::path file = fsroot() / "big.bin";
    // 4u << 20 is 4194304 bytes, large enough to leave time to kill the simulator while the
    // transfer runs. The block stays in the test's scope because the parts are sent from it after
    // asyncRequest() has returned.
    StreamBlock stream(pattern(4u << 20));
    ResourceId resource;
    // Resolved separately, because request() would block until the PUT had ended and leave no
    // moment to break the link.
    ASSERT_EQ(mPeer->resolveRemote(path("/Dev/FileSystem/Stream").c_str(), resource), 200u);
    const std::size_t before = mPeer->answerCount();
    Result sent = 0;
    std::uint16_t id = 0;
    // The id is stored through the pointer in the options and compared with the id of the answer
    // below. The timeout of 1000 ms bounds the wait for a peer that is gone.
    onContext(kKdx, [&] {
        ResourceClient::AsyncRequestOptions options;
        options.mRequestId = &id;
        options.mTimeoutMs = 1000;
        options.mFlags = GetParam();
        sent = mPeer->asyncRequest(resource, REQUEST_PUT, options, "big.bin", std::uint32_t{0},
                                   stream.value());
    });
    // 202 says that the request is on its way; the outcome comes later through onPutResult().
    ASSERT_EQ(sent, 202u);
    // Data in the file proves that parts have arrived, so the kill falls into the transfer and not
    // before it. The calls with an error code don't throw while the file doesn't exist yet.
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return fs::exists(file, error) && fs::file_size(file, error) > 0;
    }));
    // After this, TearDown() finds the simulator no longer running and skips its exit check.
    mSimulator.kill();
    ASSERT_TRUE(waitFor([&] { return mPeer->answerCount() > before; }));
    const ServiceAnswer a = mPeer->waitForAnswer(before);
    EXPECT_EQ(a.requestId, id);
    EXPECT_GE(a.result, 400u);
    // The block's size includes its header, so the difference is the number of data bytes. A
    // smaller file proves that the PUT was really cut off and hadn't finished before the kill.
    EXPECT_LT(fs::file_size(file), stream.block.size() - ByteStream::kHeaderSize);
    std::uint8_t slot = 0;
    // Read on the client's own context, where the client's state is used.
    onContext(kKdx, [&] { slot = mPeer->getStreamSlot(); });
    EXPECT_EQ(slot, ResourceClient::kNoStreamSlot);
    EXPECT_EQ(Lattice::getInstance().getStreamSlotsInUse(), 0u);
}

// Both runs expect the same outcome: exactly as with the first value, the client must hear of the
// failure when no response was asked for.
INSTANTIATE_TEST_SUITE_P(
    Flags, SimulatorLostRouteTest,
    ::testing::Values(ResourceClient::AsyncRequestOptions::kCriticalSubscription,
                      ResourceClient::AsyncRequestOptions::kCriticalSubscription |
                          ResourceClient::AsyncRequestOptions::kNoResponseRequired));

TEST_F(SimulatorLinkTest, BypassModuleAnswersAndIsRestartedByARemoteLauncherCommand) {
    ServiceAnswer a_ = ask("/Lattice/test/bypass", REQUEST_PUT, "{\"pathToBypass\":\"/Dev/Time\"}");
    ASSERT_EQ(a_.result, 202u);
    EXPECT_NE(a_.text.find("/Dev/Time"), std::string::npos);

    // The simulator lets its peer stop modules (the service relies on it).
    EXPECT_EQ(ask("/Lattice/System/Launcher", REQUEST_PUT, "BypassProvider",
                  std::uint8_t{MODULE_COMMAND_DEINITIALIZE})
                  .result,
              200u);
    // An empty object is enough as a probe: a running module answers it with 202, as the last line
    // shows. While the module is stopped any other result will do.
    EXPECT_NE(ask("/Lattice/test/bypass", REQUEST_PUT, "{}").result, 202u);
    EXPECT_EQ(ask("/Lattice/System/Launcher", REQUEST_PUT, "BypassProvider",
                  std::uint8_t{MODULE_COMMAND_START})
                  .result,
              200u);
    EXPECT_EQ(ask("/Lattice/test/bypass", REQUEST_PUT, "{}").result, 202u);
}

TEST_F(SimulatorLinkTest, MetadataHashSwitchesAndTheRouteDropsAndComesBack) {
    // The text answered to a switch is the new hash, so it must agree with what /Meta/Hash then
    // gives. Going back to variant 0 must restore the very same hash, and the rest of the test
    // runs with the original metadata.
    const std::string original = ask("/Meta/Hash", REQUEST_GET).text;
    ASSERT_EQ(original.size(), 8u);
    ServiceAnswer a = ask("/Sim/MetadataVariant", REQUEST_PUT, std::uint8_t{1});
    ASSERT_EQ(a.result, 200u);
    EXPECT_NE(a.text, original);
    EXPECT_EQ(ask("/Meta/Hash", REQUEST_GET).text, a.text);
    EXPECT_EQ(ask("/Sim/MetadataVariant", REQUEST_PUT, std::uint8_t{0}).text, original);

    Lattice::getInstance().getCommunication()->setTimingForTest(300, 1200, 300);
    ASSERT_EQ(ask("/Sim/Route", REQUEST_PUT, std::uint32_t{500}).result, 200u);
    // The loss has to be seen first. Without this wait the next one could be satisfied by the
    // route that hasn't dropped yet. Coming back gets a longer limit of ten seconds.
    EXPECT_TRUE(waitFor([&] { return routeState(mSerial) != ROUTE_STATE_ESTABLISHED; }));
    EXPECT_TRUE(waitFor([&] { return routeState(mSerial) == ROUTE_STATE_ESTABLISHED; },
                        milliseconds(10000)));
    // A state of ESTABLISHED isn't enough; a complete request has to get through on the new route.
    EXPECT_EQ(ask("/Info", REQUEST_GET).result, 200u);
}

TEST_F(SimulatorLinkTest, SilentResourceLeavesTheRequesterToItsTimeOut) {
    // Any result but 200 passes, be it an error from the time-out or the 0 of a wait that ran out.
    // The second request shows that the unanswered one doesn't block the client or the link.
    EXPECT_NE(ask("/Sim/Silent", REQUEST_GET).result, 200u);
    EXPECT_EQ(ask("/Info", REQUEST_GET).result, 200u);
}

TEST_F(SimulatorLinkTest, SimulatorReadsAndSubscribesThisNodesResources) {
    // This node must offer its own services before the simulator can read them. The module is
    // created first and then started by name; the list of names ends with a null pointer.
    auto services = std::make_unique<services::LatticeServicesInstance>();
    const char* const names[] = {services::LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
    ASSERT_EQ(services::startupCommand(names, MODULE_COMMAND_START), 200u);

    // Here the roles are reversed: the PUT tells the simulator to read a path on SIMLINK01, the
    // name this node was initialized with. The result of the PUT is about the order itself; what
    // the simulator got comes back as text, such as "404" for a path that doesn't exist.
    ServiceAnswer a = ask("/Sim/Client/Get", REQUEST_PUT, "/net/SIMLINK01/Lattice/Info");
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.text, "200 <structure>");
    EXPECT_EQ(ask("/Sim/Client/Get", REQUEST_PUT, "/net/SIMLINK01/Nothing").text, "404");

    a = ask("/Sim/Client/Subscribe", REQUEST_PUT, "/net/SIMLINK01/Lattice/Time");
    // A prefix test: the text must begin with "200 ", whatever time follows.
    EXPECT_EQ(a.text.rfind("200 ", 0), 0u) << a.text;
    EXPECT_TRUE(waitFor([&] { return ask("/Sim/Client/Notifications", REQUEST_GET).number > 0; }));
    EXPECT_FALSE(ask("/Sim/Client/Last", REQUEST_GET).text.empty());

    // The module is shut down by command before its object is destroyed.
    EXPECT_EQ(services::startupCommand(names, MODULE_COMMAND_DEINITIALIZE), 200u);
    services.reset();
}

// The simulator keeps a route to a second one, which goes and comes back. The liveness limit
// leaves a loaded machine seconds of silence before a route counts as lost.
class SimulatorRouteTest : public SimulatorLinkTest {
protected:
    // The second simulator starts first, because its serial number and port go into the arguments
    // of the first. mRoot is set here only for that start; the base SetUp() then gives it a new
    // folder, while the second simulator keeps running in the old one.
    void SetUp() override {
        mOther = "SR" + std::to_string(getpid());
        mOtherPort = freePort(SOCK_STREAM);
        mRoot = fs::temp_directory_path() / ("kdx-simroute-" + std::to_string(getpid()));
        fs::create_directories(mRoot / "work");
        ASSERT_TRUE(startSimulator(mSecond, mOther, mOtherPort));
        // Keepalives every 300 ms against a limit of 4000 ms let about thirteen go missing before
        // a silent route is given up. The retry every 200 ms brings a restarted node back soon.
        mSimulatorArguments = {"--link", mOther + "@127.0.0.1:" + std::to_string(mOtherPort),
                               "--reconnect-ms", "200", "--keepalive-ms", "300",
                               "--liveness-ms", "4000"};
        SimulatorLinkTest::SetUp();
    }
    // The base goes first, so the simulator that holds the link ends before the one it is linked
    // to. The folder's name is built again, because mRoot no longer points to it.
    void TearDown() override {
        SimulatorLinkTest::TearDown();
        mSecond.stop();
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("kdx-simroute-" + std::to_string(getpid())),
                       ignored);
    }

    // The notification about the other node of that type (0 NEW, 1 LOST), if one came.
    bool notified(std::int64_t type, std::int64_t* latticeId = nullptr) {
        // Searches everything received so far and takes the first match, so it can be polled. The
        // serial number filters out news about other routes, such as the one to this node, and the
        // size is checked because the id is the second parameter.
        for (const ServiceAnswer& n : mPeer->notifications()) {
            if (n.text == mOther && n.parameters.size() > 1 && n.parameters[0] == type) {
                if (latticeId != nullptr) {
                    *latticeId = n.parameters[1];
                }
                return true;
            }
        }
        return false;
    }

    std::string mOther;
    std::uint16_t mOtherPort = 0;
    SimulatorProcess mSecond;
};

TEST_F(SimulatorRouteTest, RouteChangesReachNetSubscribersAndSubscriptionsAreListed) {
    ASSERT_EQ(ask("/Net", REQUEST_SUBSCRIBE).result, 200u);
    // The simulator lists both its routes.
    ServiceAnswer a = ask("/Net", REQUEST_GET);
    ASSERT_EQ(a.result, 200u);
    EXPECT_TRUE(contains(a.fields, "SIMLINK01"));
    EXPECT_TRUE(contains(a.fields, mOther));

    mSecond.stop();
    // The loss must be reported before the restart; otherwise the node could be back before the
    // simulator noticed that it had gone.
    ASSERT_TRUE(waitFor([&] { return notified(1); }));
    // Same serial number and port as before, since the first simulator keeps trying the address it
    // was given at its start.
    ASSERT_TRUE(startSimulator(mSecond, mOther, mOtherPort));
    // The id belongs to the simulator's own table, so it is good for a request to the simulator's
    // /Net/Info and not for the table of this node.
    std::int64_t latticeId = -1;
    ASSERT_TRUE(waitFor([&] { return notified(0, &latticeId); }));

    // The entry of the new route, as the simulator reads it.
    a = ask("/Net/Info", REQUEST_GET, static_cast<std::uint8_t>(latticeId));
    ASSERT_EQ(a.result, 200u);
    // Makes sure that index 1 exists before it is read; a record that couldn't be decoded has no
    // fields at all.
    ASSERT_GT(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[1], mOther);

    a = ask("/Lattice/Info/Subscriptions", REQUEST_GET, "/Net");
    ASSERT_EQ(a.result, 200u);
    ASSERT_GT(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[1], "1");  // ours, live
}

// Over a serial line (a pseudo-terminal cable), whose frames hold at most 504 bytes: every
// answer of the metadata stream and of the file system fits.
TEST(SimulatorSerialTest, ServicesAndFilesOverAPseudoTerminal) {
    const std::string serial = "SP" + std::to_string(getpid());
    const fs::path root = fs::temp_directory_path() / ("kdx-simpty-" + std::to_string(getpid()));
    fs::create_directories(root / "fsroot");
    // 700 bytes are more than one frame can hold, so reading the file must take several answers.
    std::vector<std::uint8_t> bytes(700, 0x5A);
    std::ofstream(root / "fsroot" / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    SimulatorProcess simulator;
    ASSERT_TRUE(simulator.start({"--serial", serial, "--transport", "pty", "--fsroot",
                                 (root / "fsroot/").string()}));
    const std::string& output = simulator.output();
    // The simulator prints the path of its terminal after a fixed prefix. The path runs from the
    // end of that prefix to the end of the line.
    const auto at = output.find(peer::kPtyLinePrefix);
    ASSERT_NE(at, std::string::npos) << output;
    const auto start = at + std::strlen(peer::kPtyLinePrefix);
    const std::string path = output.substr(start, output.find('\n', start) - start);

    ASSERT_EQ(initialize("SIMPTY01", Config{}), 200u);
    CommAdapter* adapter = Communication::createSerialInterface(
        path.c_str(), peer::kPtyBaudRate, LT_SERIAL_DATA_BITS_8, LT_SERIAL_PARITY_NONE,
        LT_SERIAL_STOP_BITS_ONE, LT_SERIAL_FLOW_CONTROL_NONE);
    ASSERT_NE(adapter, nullptr);
    RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
    // A serial line has no address to give, so the peer is named by its serial number alone.
    ASSERT_EQ(adapter->addRoute(nullptr, serial.c_str(), 0, false, handle), 200u);
    ASSERT_EQ(adapter->enable(), 200u);
    std::unique_ptr<ServiceClient> peer;
    onContext(kKdx, [&] { peer = std::make_unique<ServiceClient>(kKdx, SimMetadata); });
    EXPECT_TRUE(waitFor([&] { return routeState(serial) == ROUTE_STATE_ESTABLISHED; }));
    const std::string net = "/net/" + serial;

    ServiceAnswer a = peer->get((net + "/Lattice/Info").c_str());
    EXPECT_EQ(a.result, 200u);
    a = peer->get((net + "/Meta/MetadataStream").c_str());
    const std::uint16_t owner = a.requestId;
    int chunks = 0;
    // The chunks are only counted here, not parsed. More than ten shows that the stream was really
    // cut to the small frames; the final one, answered with 200, isn't in the count.
    for (; a.result == 100u && chunks < 500; ++chunks) {
        a = peer->get((net + "/Meta/MetadataStream").c_str(), owner);
    }
    EXPECT_EQ(a.result, 200u);
    EXPECT_GT(chunks, 10);

    std::vector<std::uint8_t> read;
    do {
        a = peer->get((net + "/Dev/FileSystem/Stream").c_str(), "big.bin",
                      static_cast<std::uint32_t>(read.size()));
        read.insert(read.end(), a.bytes.begin(), a.bytes.end());
    } while (a.result == 100u && read.size() < 10000);
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(read, bytes);

    // No fixture cleans up here, so the order is kept by hand: the client on its context, the
    // adapter, this node, then the simulator, and its files once it has ended.
    releaseOnContext(peer);
    adapter->disable(true);
    Communication::freeSerialInterface(adapter);
    shutdown();
    EXPECT_EQ(simulator.stop(), 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace lattice::test
