// Blocking requests through a client of their own, against the device simulator.
#include "lattice/glue/SyncClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorLink.h"
#include "support/LogCapture.h"

namespace KDX::LT::test {
namespace {

using SyncClientTest = SimulatorLink;

TEST_F(SyncClientTest, RetriesUntilAnAcceptedStatusOrGivesUp) {
    // Slot 9 answers 416 every time. With only OK accepted, all three attempts are used up and the
    // client returns an error of its own, marked by the uri; with 416 accepted, that same answer
    // is passed on. A null uri is not checked.
    const struct {
        std::uint32_t attempts;
        std::set<Status> accepted;
        Status expected;
        const char* uri;
    } cases[] = {
        {1, {}, OK, nullptr},
        {0, {}, RANGE_NOT_SATISFIABLE, nullptr},  // no accepted statuses: the first answer
        {3, {OK}, INTERNAL_SERVER_ERROR, "sync_wait_error"},
        {2, {RANGE_NOT_SATISFIABLE}, RANGE_NOT_SATISFIABLE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        SyncClient client(mSerial, {c.attempts, std::chrono::milliseconds(1), c.accepted});
        const std::string slot = c.expected == OK ? "/Dev/Slot/1/Name" : "/Dev/Slot/9/Name";
        const SyncClient::TResponse answer = client.get(net(slot), "", 5000);
        EXPECT_EQ(answer.status(), c.expected);
        if (c.uri != nullptr) {
            EXPECT_EQ(answer.mHeader.mUri, c.uri);
        }
        if (c.expected == OK) {
            EXPECT_EQ(answer.mBody["Content"].string_value(), "Slot 1");
        }
    }
}

// Pool threads share one helper: every call must get the answer to its own request.
TEST_F(SyncClientTest, ThreadsSharingOneClientEachGetTheirOwnAnswer) {
    SyncClient client(mSerial);
    ASSERT_EQ(client.get(net("/Dev/Slot/0/Name"), "", 5000).status(), OK);  // metadata known
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    // Each thread writes only its own int, so no lock is needed; the elements of a vector<bool>
    // could share a byte. The counts are read after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            // Slots 0..3 answer their name, 4 and 5 answer 416.
            const std::string slot = "/Dev/Slot/" + std::to_string(t) + "/Name";
            for (int i = 0; i < kRounds; ++i) {
                const SyncClient::TResponse answer = client.get(net(slot), "", 5000);
                // A mixed-up answer shows as another slot's name among threads 0 to 3, and as the
                // wrong status between them and threads 4 and 5.
                const bool right =
                    t < 4 ? answer.status() == OK && answer.mBody["Content"].string_value() ==
                                                         "Slot " + std::to_string(t)
                          : answer.status() == RANGE_NOT_SATISFIABLE;
                wrong[t] += right ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(SyncClientTest, StreamedGetCollectsTheBytesAndPutSendsThem) {
    std::vector<std::uint8_t> file(1000);
    // As 7 is odd, the byte pattern repeats only after 256 bytes, so data shifted by less than
    // that does not compare equal.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    SyncClient client(mSerial);
    // The client gets a copy, so that the check below can show that sending leaves the buffer
    // unchanged.
    std::vector<std::uint8_t> sent = file;
    const SyncClient::TResponse put =
        client.put(net("/Dev/FileSystem/Stream"), R"({"FileName":"s.bin","Data":""})", sent, 5000);
    EXPECT_EQ(put.status(), OK);
    EXPECT_TRUE(put.mBody.type() == ltjson::Json::NUL);
    EXPECT_EQ(sent, file);
    {
        // Reading the simulator's stored file directly checks the upload without relying on the
        // streamed get tested next.
        std::ifstream in(fsroot() / "s.bin", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
        EXPECT_TRUE(stored == file);
    }

    std::vector<std::uint8_t> read;
    std::vector<std::uint32_t> offsets;
    // The callback receives the offset reached and returns the request text for the next part:
    // after 400 bytes it would give {"FileName":"s.bin","offset":400}.
    const SyncClient::TResponse get = client.get(
        net("/Dev/FileSystem/Stream"), R"({"FileName":"s.bin","offset":0})", read, 5000,
        [&](std::uint32_t offset) {
            offsets.push_back(offset);
            return R"({"FileName":"s.bin","offset":)" + std::to_string(offset) + "}";
        },
        false);
    EXPECT_EQ(get.status(), OK);
    EXPECT_TRUE(read == file);
    // Asked after every part but the last, with the bytes reached.
    ASSERT_FALSE(offsets.empty());
    // The last offset asked for lies before the end of the file, so no further part is requested
    // once all 1000 bytes are there.
    EXPECT_LT(offsets.back(), file.size());
}

TEST_F(SyncClientTest, RequestTextIsLoggedAsItStands) {
    testsupport::LogCapture log;
    SyncClient client(mSerial);
    // The percent sequences would be expanded, or read arguments that do not exist, if the body
    // were ever used as a format string.
    const std::string body = R"({"x":"100% %s %n"})";
    client.get(net("/Dev/Slot/1/Name"), body, 5000);
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "contract: " + body));
}

// A plain TEST without the fixture, so no simulator is linked. Both the ordinary get and the
// streamed put must report the failure as a status.
TEST(SyncClientWithoutMiddlewareTest, AnswersInternalServerError) {
    SyncClient client("NOBODY");
    EXPECT_EQ(client.get("/net/NOBODY/Dev/Info", "", 100).status(), INTERNAL_SERVER_ERROR);
    std::vector<std::uint8_t> data{1, 2};
    EXPECT_EQ(client.put("/net/NOBODY/Dev/FileSystem/Stream", "{}", data, 100).status(),
              INTERNAL_SERVER_ERROR);
}

}  // namespace
}  // namespace KDX::LT::test
