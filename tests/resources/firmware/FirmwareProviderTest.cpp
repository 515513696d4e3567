// The host resource from which package-based watches pull their images, against the device
// simulator: the watch's image resources pull over the middleware as the simulator's script
// says, and keep what they received.

#include "TransferSimulator.h"

#include "core/common/Settings.h"
#include "resources/firmware/FirmwareProvider.h"
#include "support/LogCapture.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace KDX::test {
namespace {

using Provider = LT::FirmwareProvider;

class FirmwareProviderTest : public TransferSimulator {
protected:
    void SetUp() override {
        TransferSimulator::SetUp();
        if (HasFatalFailure()) return;
        // A pause of a busy machine is no frozen transfer.
        remake(std::chrono::seconds(10));
        ASSERT_EQ(script("{}"), OK);
    }

    // The provider anew, with this frozen wait.
    void remake(std::chrono::milliseconds frozenAfter) {
        mProvider.reset();
        Provider::Timing timing;
        timing.frozenAfter = frozenAfter;
        mProvider = std::make_unique<Provider>(timing);
    }

    void TearDown() override {
        mProvider.reset();
        TransferSimulator::TearDown();
    }

    Status script(const std::string& body) {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        return sync.put("/net/" + mSerial + "/SimFlashImage/Script", body, 10000).status();
    }

    // The simulator's record of its pulls, one line each.
    std::vector<std::string> pulls() {
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        const auto answer = sync.get("/net/" + mSerial + "/SimFlashImage/Pulls", "", 10000);
        std::vector<std::string> lines;
        std::istringstream text(answer.mBody["Content"].string_value());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Waits until the simulator's last pull has ended; its line.
    std::string lastPull() {
        std::string line;
        EXPECT_TRUE(testsupport::waitFor([&] {
            const auto lines = pulls();
            line = lines.empty() ? "" : lines.back();
            return !line.empty() && line.find(" running ") == std::string::npos;
        })) << line;
        return line;
    }

    // The image the simulator kept for one of its image resources.
    std::vector<std::uint8_t> kept(const std::string& image) const {
        std::ifstream in((fsroot() / (image + ".img")).string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The flasher's side: starts the transfer, then polls until it no longer runs.
    struct Outcome {
        int start = 0;
        int state = -1;
        std::vector<std::uint32_t> progress;
    };
    Outcome flash(const std::string& resource, const std::vector<std::uint8_t>& image) {
        Outcome outcome;
        auto stream = std::make_shared<std::istringstream>(std::string(image.begin(), image.end()));
        auto progress = std::make_shared<std::vector<std::uint32_t>>();
        auto mutex = std::make_shared<std::mutex>();
        outcome.start =
            mProvider->startTransfer(mSerial, "/Dev/System/" + resource, stream, image.size(),
                                     [progress, mutex](std::uint32_t bytes) {
                                         std::lock_guard<std::mutex> lock(*mutex);
                                         progress->push_back(bytes);
                                     });
        if (outcome.start == OK) {
            EXPECT_TRUE(testsupport::waitFor([&] {
                outcome.state = mProvider->state(mSerial);
                return outcome.state != Provider::kRunning;
            }));
        }
        std::lock_guard<std::mutex> lock(*mutex);
        outcome.progress = *progress;
        return outcome;
    }

    // The simulator GETs the host's image resource once without parameters; its answer.
    std::string probe() {
        const std::string host =
            Vellum::Settings::getSettings().get<std::string>("latticeSerial", "ECSD00000000");
        LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
        const auto answer = sync.put("/net/" + mSerial + "/Sim/Client/Get",
                                     "{\"path\":\"/net/" + host + "/FirmwareBinary\"}", 10000);
        return answer.mBody["Content"].string_value();
    }

    std::unique_ptr<Provider> mProvider;
};

TEST_F(FirmwareProviderTest, WatchPullsImagesOneAfterAnotherInChunks) {
    testsupport::LogCapture log;
    struct Case {
        const char* resource;
        std::size_t size;
        std::vector<std::uint32_t> progress;
        const char* answers;
    };
    const Case cases[] = {
        {"UpdateLpApp", 1000, {466, 466, 68}, "100:466*2,200:68"},
        {"UpdateLpMiro", 466, {466}, "200:466"},
        {"UpdateLpFilesystem", 20000, {}, "100:466*42,200:428"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const auto sent = makeImage(c.size);
        const Outcome outcome = flash(c.resource, sent);
        EXPECT_EQ(outcome.start, OK);
        EXPECT_EQ(outcome.state, Provider::kFinished);
        if (!c.progress.empty()) {
            EXPECT_EQ(outcome.progress, c.progress);
        }
        EXPECT_EQ(lastPull(), std::string(c.resource) + " " + std::to_string(c.size) + " 200 " +
                                  std::to_string(c.size) + " " + c.answers);
        EXPECT_EQ(kept(c.resource), sent);
    }
    EXPECT_EQ(pulls().size(), 3u);
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "Chunksize=466, binarysize=1000, chunkmod=68"));
    // The transfer ended with its last chunk: the device asking again finds none.
    EXPECT_EQ(probe(), "404");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "no firmware set up for the requesting client"));
}

TEST_F(FirmwareProviderTest, DeviceRequestsOutsideTheLimitsAreRefused) {
    const auto image = makeImage(1000);
    struct Case {
        const char* script;
        const char* pull;
        std::vector<std::uint32_t> progress;
    };
    const Case cases[] = {
        // Too large a first chunk size: refused, and the next request is a first one again.
        {R"({"firstChunkSize":467})",
         "UpdateLpApp 1000 200 1000 400:0,100:466*2,200:68",
         {466, 466, 68}},
        {R"({"firstChunkSize":0})",
         "UpdateLpApp 1000 200 1000 400:0,100:466*2,200:68",
         {466, 466, 68}},
        // Position 0 restarts the image from its first byte.
        {R"({"positionAfter":2,"position":0})",
         "UpdateLpApp 1000 200 1000 100:466*4,200:68",
         {466, 466, 466, 466, 68}},
        {R"({"chunkSize":300,"positionAfter":1,"position":700})",
         "UpdateLpApp 1000 200 1000 100:300,200:300",
         {300, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(script(c.script), OK);
        const Outcome outcome = flash("UpdateLpApp", image);
        EXPECT_EQ(outcome.state, Provider::kFinished);
        EXPECT_EQ(outcome.progress, c.progress);
        EXPECT_EQ(lastPull(), c.pull);
        if (std::string(c.script).find("700") == std::string::npos) {
            EXPECT_EQ(kept("UpdateLpApp"), image);
        }
    }

    // A position at the end of the image is refused and the transfer is not taken as done: the
    // device stops, and the transfer freezes.
    testsupport::LogCapture log;
    // Long enough that a busy machine's pause before the first chunk is no freeze.
    remake(std::chrono::seconds(1));
    ASSERT_EQ(script(R"({"positionAfter":1,"position":1000})"), OK);
    const Outcome outcome = flash("UpdateLpApp", image);
    EXPECT_EQ(outcome.state, Provider::kFrozen);
    EXPECT_EQ(lastPull(), "UpdateLpApp 1000 400 466 100:466,400:0");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "position passed filesize pos:1000 / size:1000"));

    // A device that keeps going back is served eight images' worth (17 chunks of 466 bytes for
    // 1000), then refused: the transfer freezes rather than holding the flasher for ever.
    ASSERT_EQ(script(R"({"positionAfter":2,"position":0,"repeat":1})"), OK);
    const Outcome again = flash("UpdateLpApp", image);
    EXPECT_EQ(again.state, Provider::kFrozen);
    EXPECT_EQ(again.progress, std::vector<std::uint32_t>(17, 466));
    EXPECT_NE(lastPull().find("UpdateLpApp 1000 400 "), std::string::npos) << lastPull();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "image of 1000 bytes served 7922 bytes already"));
}

TEST_F(FirmwareProviderTest, TransferWithoutRequestsFreezesAndGoes) {
    EXPECT_EQ(mProvider->state("NOSUCHSERIAL"), Provider::kFinished);
    testsupport::LogCapture log;
    remake(std::chrono::seconds(1));
    const auto image = makeImage(1000);
    for (const char* stopAfter : {"0", "1"}) {
        SCOPED_TRACE(stopAfter);
        ASSERT_EQ(script(std::string("{\"stopAfter\":") + stopAfter + "}"), OK);
        const Outcome outcome = flash("UpdateLpApp", image);
        EXPECT_EQ(outcome.start, OK);
        EXPECT_EQ(outcome.state, Provider::kFrozen);
        // Frozen once: the transfer went with that answer.
        EXPECT_EQ(mProvider->state(mSerial), Provider::kFinished);
        EXPECT_EQ(lastPull().find("UpdateLpApp 1000 stopped"), 0u);
    }
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Transfer for device " + mSerial + " frozen"), 2u);
    EXPECT_EQ(probe(), "404");
}

TEST_F(FirmwareProviderTest, NewStartReplacesTheTransferOfTheSerial) {
    ASSERT_EQ(script(R"({"stopAfter":1})"), OK);
    const auto first = makeImage(1500);
    auto stream = std::make_shared<std::istringstream>(std::string(first.begin(), first.end()));
    std::atomic<std::uint32_t> firstProgress{0};
    ASSERT_EQ(mProvider->startTransfer(mSerial, "/Dev/System/UpdateLpApp", stream, first.size(),
                                       [&](std::uint32_t bytes) { firstProgress += bytes; }),
              OK);
    EXPECT_EQ(lastPull(), "UpdateLpApp 1500 stopped 466 100:466");

    ASSERT_EQ(script("{}"), OK);
    std::vector<std::uint8_t> second = makeImage(1200);
    for (auto& byte : second) byte = static_cast<std::uint8_t>(~byte);
    const Outcome outcome = flash("UpdateLpApp", second);
    EXPECT_EQ(outcome.start, OK);
    EXPECT_EQ(outcome.state, Provider::kFinished);
    EXPECT_EQ(outcome.progress, (std::vector<std::uint32_t>{466, 466, 268}));
    EXPECT_EQ(lastPull(), "UpdateLpApp 1200 200 1200 100:466*2,200:268");
    EXPECT_EQ(kept("UpdateLpApp"), second);
    EXPECT_EQ(firstProgress.load(), 466u);
}

TEST_F(FirmwareProviderTest, PollAndReleaseWhileAChunkIsCut) {
    const auto image = makeImage(2000);
    auto stream = std::make_shared<std::istringstream>(std::string(image.begin(), image.end()));
    std::mutex mutex;
    std::condition_variable changed;
    int chunks = 0;
    bool go = false;
    // The flasher's thread starts the transfer; the second chunk's cut waits for the test.
    std::atomic<int> started{0};
    std::thread flasher([&] {
        started = mProvider->startTransfer(
            mSerial, "/Dev/System/UpdateLpApp", stream, image.size(), [&](std::uint32_t) {
                std::unique_lock<std::mutex> lock(mutex);
                if (++chunks != 2) return;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
            });
    });
    bool cutting = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        cutting = changed.wait_for(lock, std::chrono::seconds(20), [&] { return chunks == 2; });
    }
    // A poll does not wait for the chunk being cut, and the transfer can go meanwhile.
    EXPECT_TRUE(cutting);
    EXPECT_EQ(mProvider->state(mSerial), Provider::kRunning);
    mProvider->release(mSerial);
    EXPECT_EQ(mProvider->state(mSerial), Provider::kFinished);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    changed.notify_all();
    flasher.join();
    EXPECT_EQ(started.load(), OK);
    // The chunk in hand still goes out; the next request finds no transfer.
    EXPECT_EQ(lastPull(), "UpdateLpApp 2000 404 932 100:466*2,404:0");
}

TEST_F(FirmwareProviderTest, StartFailures) {
    const auto image = makeImage(100);
    const auto streamOf = [](const std::vector<std::uint8_t>& bytes) {
        return std::make_shared<std::istringstream>(std::string(bytes.begin(), bytes.end()));
    };
    testsupport::LogCapture log;
    EXPECT_EQ(mProvider->startTransfer(mSerial, "/Dev/System/UpdateLpApp", nullptr, 100, {}),
              BAD_REQUEST);
    EXPECT_EQ(mProvider->startTransfer(mSerial, "/Dev/System/UpdateLpApp", streamOf(image), 0, {}),
              BAD_REQUEST);
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "missing binary stream"), 2u);
    // A stream shorter than the size it is said to have.
    EXPECT_EQ(
        mProvider->startTransfer(mSerial, "/Dev/System/UpdateLpApp", streamOf(image), 101, {}),
        INTERNAL_SERVER_ERROR);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "FirmwareProvider: Unable to read firmware image"));

    // The device refuses, or has no such resource: its status, and nothing is left behind.
    ASSERT_EQ(script(R"({"refuseStatus":503})"), OK);
    EXPECT_EQ(
        mProvider->startTransfer(mSerial, "/Dev/System/UpdateLpApp", streamOf(image), 100, {}),
        SERVICE_UNAVAILABLE);
    EXPECT_EQ(lastPull(), "UpdateLpApp 100 refused 0 -");
    EXPECT_EQ(mProvider->state(mSerial), Provider::kFinished);
    ASSERT_EQ(script("{}"), OK);
    EXPECT_NE(
        mProvider->startTransfer(mSerial, "/Dev/System/NoSuchImage", streamOf(image), 100, {}), OK);
    EXPECT_EQ(probe(), "404");
}

}  // namespace
}  // namespace KDX::test
