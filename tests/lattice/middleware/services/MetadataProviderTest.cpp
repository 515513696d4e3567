/*
 * Tests the provider of the /Meta resources through real requests, and the stream parser both on
 * the provider's output and on bytes made by hand. The provider lives in the kApplication context
 * and the fixture's clients in two others, so requests cross contexts as they do between
 * applications. A metadata stream is read as a series of requests tied together by the first one's
 * id, with result 100 until the last chunk brings 200. One parser must see the chunks in order,
 * since it keeps its section and remaining count between calls. Time comes from a clock that the
 * tests move by hand.
 */
#include "lattice/middleware/services/MetadataProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/services/MetadataStreamParser.h"
#include "lattice/middleware/services/ServiceTestSupport.h"

namespace lattice::test {
namespace {

using services::MetadataProvider;
using services::MetadataStreamParser;

// Atomic because the tests advance it while the provider reads it from its own context. It is not
// reset between tests, so they may rely on differences only, not on the value itself.
std::atomic<std::uint32_t> gNow{1000};
std::uint32_t fakeClock() { return gNow.load(); }

// Two clients in separate contexts are needed to show that a stream opened by one locks out the
// other.
class MetadataProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initialize("META1", Config{}), 200u);
        onContext(kApplication, [&] {
            mProvider = std::make_unique<MetadataProvider>(&fakeClock);
            ASSERT_EQ(mProvider->initSubmodule(), 200u);
        });
        onContext(kKdx, [&] { mClient = std::make_unique<ServiceClient>(kKdx); });
        onContext(kKdxTest, [&] { mOther = std::make_unique<ServiceClient>(kKdxTest); });
    }
    void TearDown() override {
        // Clients are released before the provider, and the provider is deinitialized and
        // destroyed in the context that created it, all before the middleware shuts down.
        releaseOnContext(mClient);
        releaseOnContext(mOther);
        onContext(kApplication, [&] {
            mProvider->deinitSubmodule();
            mProvider.reset();
        });
        shutdown();
    }

    std::unique_ptr<MetadataProvider> mProvider;
    std::unique_ptr<ServiceClient> mClient;
    std::unique_ptr<ServiceClient> mOther;
};

using Fields = std::vector<std::string>;

TEST_F(MetadataProviderTest, SingleQueriesAnswerRecordsOrNotFound) {
    const std::uint16_t net = 0x0100;
    // Operation codes as the queries take them: /Net offers 0 and 4 among its three operations,
    // while code 1 is not one of them and gives 404.
    const std::uint8_t get = 0;
    const std::uint8_t subscribe = 4;
    std::uint16_t id = 0;

    ServiceAnswer a = mClient->get("/Meta/ExecutionContext", std::uint8_t{1});
    EXPECT_EQ(a.result, 200u);
    // The type is the data type id of the record in the answer; it differs for each kind of record
    // queried here.
    EXPECT_EQ(a.type, 34u);
    EXPECT_EQ(a.fields, (Fields{"1", "1", "1", "kdx", "1", "30", "1", "24", "1", "32", "1", "1024",
                                "1", "1"}));
    EXPECT_EQ(mClient->get("/Meta/ExecutionContext", std::uint8_t{9}).result, 404u);

    a = mClient->get("/Meta/ResourceId", "/Net/Info");
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.number, 0x0103);
    EXPECT_EQ(mClient->get("/Meta/ResourceId", "/No/Such").result, 404u);

    a = mClient->get("/Meta/Resource", net);
    ASSERT_EQ(a.result, 200u);
    ASSERT_GE(a.fields.size(), 9u);
    EXPECT_EQ(a.fields[3], "Net");
    EXPECT_EQ(a.fields[7], "3");  // GET, SUBSCRIBE, UNSUBSCRIBE

    a = mClient->get("/Meta/Resource/Operation", net, subscribe);
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, 37u);
    EXPECT_EQ(mClient->get("/Meta/Resource/Operation", net, std::uint8_t{1}).result, 404u);

    // /Net's GET has two responses (100 and 200): index 2 is past the end.
    a = mClient->get("/Meta/Resource/Response", net, get, std::uint8_t{1});
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[3], "200");
    EXPECT_EQ(mClient->get("/Meta/Resource/Response", net, get, std::uint8_t{2}).result, 404u);

    // Named types are found by their name.
    a = mClient->get("/Meta/DataTypeId", "ModuleState");
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.number, 274);
    EXPECT_EQ(mClient->get("/Meta/DataTypeId", "NoSuchType").result, 404u);
    id = 269;
    a = mClient->get("/Meta/DataType", id);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, 43u);
    EXPECT_EQ(mClient->get("/Meta/DataType", std::uint16_t{0x7FFF}).result, 404u);
    EXPECT_EQ(mClient->get("/Meta/SecurityTag", std::uint8_t{0}).result, 200u);
    EXPECT_EQ(mClient->get("/Meta/SecurityTag", std::uint8_t{7}).result, 404u);
    a = mClient->get("/Meta/String", std::uint16_t{0});
    EXPECT_EQ(a.result, 200u);
    EXPECT_EQ(a.type, 45u);

    // A map selector naming no mounted tree is refused with the lookup's result.
    EXPECT_GE(mClient->get("/Meta/Response", std::uint16_t{0}, std::uint16_t{0x7700}).result, 400u);

    a = mClient->get("/Meta/Hash");
    EXPECT_EQ(a.result, 200u);
    // The whole text has to match: exactly eight digits, with letters in upper case, so leading
    // zeros must be kept.
    EXPECT_TRUE(std::regex_match(a.text, std::regex("[0-9A-F]{8}"))) << a.text;
}

// Whether another thread can take the middleware's lock. Timers hold it for moments, so one
// free look out of many is enough; a lock held by the caller is never free.
bool middlewareLockIsFree() {
    // A plain bool is enough, since the probing thread is joined before the value is read here.
    bool free = false;
    std::thread probe([&] {
        for (int i = 0; i < 200 && !free; ++i) {
            // Bit 1 of the status (mask 2) is set while the lock is taken. With 200 looks 2 ms
            // apart, a lock that stays held is reported after about 0.4 seconds.
            free = (Lattice::probeStatus() & 2) == 0;
            if (!free) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    probe.join();
    return free;
}

// Runs in the provider's context, so its answers arrive while the provider is still in its call.
class LockProbingClient final : public ServiceClient {
public:
    explicit LockProbingClient(std::uint8_t contextId) : ServiceClient(contextId) {}
    void onGetResult(std::uint16_t id, ResourceId resource, Result result,
                     const Value& v) override {
        // The probe comes before the base class gets the answer. Handing it over first could let
        // the waiting test read the flag before it is set.
        if (!middlewareLockIsFree()) {
            answeredUnderLock = true;
        }
        ServiceClient::onGetResult(id, resource, result, v);
    }
    // Written in the client's context and read by the test's thread.
    std::atomic<bool> answeredUnderLock{false};
};

// An answer sent with the middleware's lock held deadlocks against a route removal, which holds
// the communication lock while it takes the middleware's: every kind of answer goes after the
// lock is released.
TEST_F(MetadataProviderTest, AnswersGoWithoutTheMiddlewareLock) {
    // One case for each way an answer is sent, with the result that proves the request took that
    // way: a chunk must give 100, for example, and a missing string 404.
    struct Case {
        const char* name;
        std::function<ServiceAnswer(ServiceClient&)> ask;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"record", [](ServiceClient& c) { return c.get("/Meta/ExecutionContext", std::uint8_t{1}); },
         200},
        {"number", [](ServiceClient& c) { return c.get("/Meta/ResourceId", "/Net/Info"); }, 200},
        {"text", [](ServiceClient& c) { return c.get("/Meta/Hash"); }, 200},
        {"stream chunk", [](ServiceClient& c) { return c.get("/Meta/MetadataStream"); }, 100},
        {"code alone", [](ServiceClient& c) { return c.get("/Meta/String", std::uint16_t{0x7FFF}); },
         404},
    };
    std::unique_ptr<LockProbingClient> local;
    // Created in the provider's own context, unlike the fixture's clients: only then can the
    // answer arrive while the provider's call is still on the stack, with whatever locks it holds.
    onContext(kApplication, [&] { local = std::make_unique<LockProbingClient>(kApplication); });
    for (const Case& c : cases) {
        // Cleared for each case, so that a failure is charged to the kind of answer that caused
        // it.
        local->answeredUnderLock = false;
        EXPECT_EQ(c.ask(*local).result, c.expected) << c.name;
        EXPECT_FALSE(local->answeredUnderLock) << c.name;
    }
    releaseOnContext(local);
}

// Counts the records of each kind.
class CountingReceiver final : public services::IMetadataReceiver {
public:
    void onMetadataValue(const LT_RES::ExecutionContextMetadata&) override { ++counts[0]; }
    void onMetadataValue(const LT_RES::ResourceMetadata& r) override {
        ++counts[1];
        // The name of /Net is kept to show that records arrive with usable content, not just in
        // the right number.
        if (r.id == 0x0100) {
            netName = r.name;
        }
    }
    void onMetadataValue(const LT_RES::OperationMetadata&) override { ++counts[2]; }
    void onMetadataValue(const LT_RES::ResponseMetadata&) override { ++counts[3]; }
    void onMetadataValue(const LT_RES::ParameterMetadata&) override { ++counts[4]; }
    void onMetadataValue(const LT_RES::DataTypeMetadata&) override { ++counts[5]; }
    void onMetadataValue(const LT_RES::SecurityTagMetadata&) override { ++counts[6]; }
    void onMetadataValue(const LT_RES::StringMetadata& s) override {
        ++counts[7];
        strings.push_back(s.name);
    }
    // Indexed in the order of the stream's sections, from execution contexts at 0 to strings at 7;
    // the comparisons with the metadata header depend on it.
    std::size_t counts[8] = {};
    std::string netName;
    std::vector<std::string> strings;
};

// Reads a whole stream; answers the chunks' codes.
std::vector<Result> readStream(ServiceClient& client, CountingReceiver& receiver,
                               MetadataStreamParser& parser) {
    std::vector<Result> codes;
    ServiceAnswer a = client.get("/Meta/MetadataStream");
    // Later requests pass the id of the first request, not that of the one before.
    const std::uint16_t owner = a.requestId;
    for (int guard = 0; guard < 500; ++guard) {
        // Recorded before the exit check, so the last element tells how the stream ended: 200 when
        // complete, an error code when refused, and still 100 if the guard ran out.
        codes.push_back(a.result);
        const std::uint8_t* data = a.bytes.data();
        std::size_t length = a.bytes.size();
        EXPECT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
        // Nothing may be left over: each chunk ends on a value's boundary, so a reader never has
        // to join the bytes of two chunks.
        EXPECT_EQ(length, 0u);
        if (a.result != 100u) {
            break;
        }
        a = client.get("/Meta/MetadataStream", owner);
    }
    return codes;
}

TEST_F(MetadataProviderTest, StreamCarriesEveryRecordOnceAndParsesChunkByChunk) {
    CountingReceiver receiver;
    MetadataStreamParser parser(nullptr, LtMetadata);
    const std::vector<Result> codes = readStream(*mClient, receiver, parser);
    // At least three chunks, so that a middle one, neither first nor last, is covered too.
    ASSERT_GT(codes.size(), 2u);
    EXPECT_EQ(codes.back(), 200u);
    EXPECT_TRUE(parser.isComplete());

    const metadata::Header& header = *LtMetadata.getHeader();
    EXPECT_EQ(receiver.counts[0], header.executionContextCount);
    EXPECT_EQ(receiver.counts[1], header.resourceCount);
    EXPECT_EQ(receiver.counts[2], header.operationCount);
    EXPECT_EQ(receiver.counts[3], header.responseCount);
    EXPECT_EQ(receiver.counts[4], header.parameterCount);
    EXPECT_EQ(receiver.counts[5], header.dataTypeCount);
    EXPECT_EQ(receiver.counts[6], header.securityTagCount);
    EXPECT_EQ(receiver.counts[7], LtMetadata.countNumberOfStrings());
    EXPECT_EQ(receiver.netName, "Net");
    EXPECT_NE(std::find(receiver.strings.begin(), receiver.strings.end(), "Subscriptions"),
              receiver.strings.end());

    // The stream is free again: a new one starts.
    EXPECT_EQ(mOther->get("/Meta/MetadataStream").result, 100u);
}

TEST_F(MetadataProviderTest, OneStreamAtATimeUntilItEndsOrIsAbandoned) {
    const ServiceAnswer first = mClient->get("/Meta/MetadataStream");
    ASSERT_EQ(first.result, 100u);
    // Another client, and the owner without its stream's id, are locked out.
    EXPECT_EQ(mOther->get("/Meta/MetadataStream").result, 423u);
    // Being the same client is not enough: without the stream's id this counts as a request for a
    // new stream.
    EXPECT_EQ(mClient->get("/Meta/MetadataStream").result, 423u);
    EXPECT_EQ(mClient->get("/Meta/MetadataStream", first.requestId).result, 100u);

    // Silent for longer than any client waits: the stream is given up.
    gNow += MetadataProvider::kStreamExpiryMs - 1;
    EXPECT_EQ(mOther->get("/Meta/MetadataStream").result, 423u);
    // This step alone exceeds the expiry, so the stream has lapsed even if the refused request
    // just before had counted as activity.
    gNow += MetadataProvider::kStreamExpiryMs + 1;
    const ServiceAnswer second = mOther->get("/Meta/MetadataStream");
    EXPECT_EQ(second.result, 100u);
    // The old id has lost its claim; the stream now belongs to the other client.
    EXPECT_EQ(mClient->get("/Meta/MetadataStream", first.requestId).result, 423u);
}

// A stream built by hand: section counts and string records.
std::vector<std::uint8_t> handStream(const std::vector<std::uint16_t>& counts, int strings) {
    std::vector<std::uint8_t> bytes;
    // Writes a value as the stream encodes it: the type id and then the value, both low byte
    // first. A count of 3 becomes the two type bytes followed by 3 and 0.
    auto u16 = [&](std::uint16_t v) {
        bytes.push_back(UINT16 & 0xFF);
        bytes.push_back(UINT16 >> 8);
        bytes.push_back(v & 0xFF);
        bytes.push_back(v >> 8);
    };
    for (std::uint16_t c : counts) {
        u16(c);
    }
    (void)strings;
    return bytes;
}

TEST(MetadataStreamParserTest, CountsAloneAndMalformedInput) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool ok;
        std::uint32_t section;
    };
    CountingReceiver receiver;
    // A count of zero completes its section at once, so eight zeros reach section 8, the end, and
    // a ninth count has nowhere to go. A count of 3 without records is valid input that leaves the
    // parser waiting in section 0.
    const std::vector<Case> cases = {
        {"empty", {}, true, 0},
        {"a count alone", handStream({3}, 0), true, 0},
        {"eight empty sections", handStream({0, 0, 0, 0, 0, 0, 0, 0}, 0), true, 8},
        {"past the last section", handStream({0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), false, 8},
        {"a count that is no UINT16", {UINT8, 0, 1}, false, 0},
        {"a scalar where a record belongs",
         [] {
             auto b = handStream({1}, 0);
             // After a count of 1 the parser expects an execution context record. This is a
             // well-formed UINT16 of value 1, so it is refused for its type and not for its
             // length.
             b.insert(b.end(), {UINT16, 0, 1, 0});
             return b;
         }(),
         false, 0},
        {"cut inside a value", {UINT16, 0, 1}, false, 0},
    };
    for (const Case& c : cases) {
        // A new parser for each case, because the section reached is part of its state. The
        // receiver can be shared, as its counts are not checked here.
        MetadataStreamParser parser(nullptr, LtMetadata);
        const std::uint8_t* data = c.bytes.data();
        std::size_t length = c.bytes.size();
        EXPECT_EQ(parser.deserializeFromBuffer(receiver, data, length), c.ok) << c.name;
        EXPECT_EQ(parser.getSection(), c.section) << c.name;
    }
}

TEST(MetadataStreamParserTest, PeersUpTo330CompleteASectionOneItemEarly) {
    struct Case {
        LT_RES::CompactLtVersion version;
        bool early;
    };
    // The limit includes 3.3.0 and compares major, minor and patch in that order: 2.9.9 counts as
    // older despite its higher minor number, and 4.0.0 as newer despite its lower one.
    for (const Case& c : {Case{{3, 3, 0}, true}, Case{{2, 9, 9}, true}, Case{{3, 3, 1}, false},
                          Case{{4, 0, 0}, false}}) {
        MetadataStreamParser parser(&c.version, LtMetadata);
        CountingReceiver receiver;
        const auto bytes = handStream({1}, 0);
        const std::uint8_t* data = bytes.data();
        std::size_t length = bytes.size();
        EXPECT_TRUE(parser.deserializeFromBuffer(receiver, data, length));
        // The stream holds only the count 1 and no record. For an older peer the section is
        // finished with that, so the parser is in section 1; otherwise it still waits for the
        // record in section 0.
        EXPECT_EQ(parser.getSection(), c.early ? 1u : 0u)
            << int(c.version.majorVersion) << "." << int(c.version.minorVersion) << "."
            << int(c.version.patchVersion);
    }
    // Without a version the parser follows the current rule and waits for every announced item.
    MetadataStreamParser current(nullptr, LtMetadata);
    CountingReceiver receiver;
    const auto bytes = handStream({1}, 0);
    const std::uint8_t* data = bytes.data();
    std::size_t length = bytes.size();
    EXPECT_TRUE(current.deserializeFromBuffer(receiver, data, length));
    EXPECT_EQ(current.getSection(), 0u);
}

}  // namespace
}  // namespace lattice::test
