#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/CrashDump.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

using metadata::kNone;

std::string format(const char* pattern, unsigned a, unsigned b) {
    char text[80];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

class CrashDumpTest : public ::testing::Test {
protected:
    void SetUp() override { start("CRASH001"); }
    void start(const char* serial) {
        ASSERT_EQ(lattice::initialize(serial, Config()), 200u);
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t x = builder.addParameter(builder.addString("x"), false, INT32);
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(x),
                                 builder.addResponseList(builder.addResponse(200, INT32)), 0);
        const std::uint16_t root = builder.addRoot();
        mEcho = builder.addResource(
            builder.addString("echo"), kKdx, root,
            builder.addOperationList(get, kNone, kNone, kNone, kNone, kNone), 0, kNone);
        mMap = builder.finish();
        ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mMap), 200u);
        mProvider = std::make_unique<Echo>();
        onContext(kKdx, [&] { mProvider->registerProviderResources(1, &mEcho); });
    }
    void TearDown() override {
        if (mHolder.joinable()) {
            releaseProvider();
        }
        mProvider.reset();
        lattice::shutdown();
    }

    // Holds the provider's thread, queues a GET request as an event and as a message and 32
    // timers on it, then fails a critical delivery, which takes the dump; a second dump follows
    // and is skipped. Answers the line that prints the queued GET request.
    std::string queueAndFail(RecordingClient& client) {
        LocalExecutionContext* kdx = Lattice::getInstance().getExecutionContextById(kKdx);
        EXPECT_NE(kdx, nullptr);
        EventProcessor& processor = kdx->getEventProcessor();
        std::promise<void> entered;
        mHolder = std::thread([this, &entered] {
            onContext(kKdx, [&] {
                entered.set_value();
                mReleased.wait();
            });
        });
        entered.get_future().wait();

        const ResourceId echo(mEcho, 0, kKdx);
        onContext(kApplication, [&] {
            // Without parameters the request travels as an event, with them as a message.
            EXPECT_EQ(
                client.asyncRequest(echo, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty),
                202u);
            EXPECT_EQ(
                client.asyncRequest(echo, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty,
                                    std::int32_t{5}),
                202u);
        });
        LtEvent timer;
        timer.mType = EVENT_TIMER;
        timer.mWord2 = 0x8001;
        for (std::uint16_t i = 0; i < 32; ++i) {
            timer.mWord8 = i;
            EXPECT_EQ(processor.dispatch(timer, 0, false), 202u) << "non-critical credit " << i;
        }
        EXPECT_EQ(processor.getQueueCount(), 34);
        timer.mWord8 = 99;
        EXPECT_EQ(processor.dispatch(timer, 0, true), 429u);
        Lattice::getInstance().crashDump();  // a second dump in the same run is skipped
        return format("  GET    :R=%08xh C=%08xh", echo.getValue(), client.getId().getValue());
    }
    void releaseProvider() {
        mRelease.set_value();
        mHolder.join();
    }

    std::uint16_t mEcho = kNone;
    std::unique_ptr<DynamicMetadataMap> mMap;
    std::unique_ptr<Echo> mProvider;
    std::promise<void> mRelease;
    std::shared_future<void> mReleased = mRelease.get_future().share();
    std::thread mHolder;
};

TEST_F(CrashDumpTest, AFailedCriticalDeliveryPrintsTheQueuesAndLosesNothing) {
    RecordingClient client(kApplication);
    EventProcessor& processor =
        Lattice::getInstance().getExecutionContextById(kKdx)->getEventProcessor();
    DebugCapture capture;
    const std::string get = queueAndFail(client);
    // "GET" stands right-aligned in four places after the leading blank.
    const std::vector<std::string> lines = capture.take();

    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: 'application':"));
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: 'kdx':"));
    EXPECT_EQ(2u, countContaining(lines, "LTMAIN ERR: " + get)) << "the event and the message";
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR:  TIMERM    :C=32769 T=0"));
    EXPECT_EQ(32u, countContaining(lines, " TIMERM    :C=32769 T="));
    EXPECT_EQ(1u, countContaining(lines, "- Pools(cnt/hwm/siz/alc  bt/mbt)"));
    EXPECT_EQ(0u, countContaining(lines, "Message deserialization failed"));

    // The dump only read the queue: every request is still answered.
    EXPECT_EQ(34, processor.getQueueCount());
    releaseProvider();
    ASSERT_TRUE(client.waitForAnswers(2));
    const auto answers = client.answers();
    EXPECT_EQ(200u, answers[0].result);
    EXPECT_EQ(0, answers[0].value);
    EXPECT_EQ(200u, answers[1].result);
    EXPECT_EQ(5, answers[1].value);
}

constexpr const char* kFolderVariable = "KDX_TEST_CRASHDUMP_FOLDER";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run that dies after its dump: run only as the child of the test below, which names the
// folder of the crash-dump area.
class CrashDumpChild : public CrashDumpTest {
protected:
    void SetUp() override {
        const char* folder = std::getenv(kFolderVariable);
        ASSERT_NE(folder, nullptr);
        LtSetCrashDumpFolder(folder);
        CrashDumpTest::SetUp();
    }
};

TEST_F(CrashDumpChild, DISABLED_DumpsAndDies) {
    RecordingClient client(kApplication);
    DebugCapture capture;
    const std::string get = queueAndFail(client);
    // With an area the dump is stored, not printed.
    EXPECT_EQ(0u, countContaining(capture.take(), "LTMAIN ERR: 'kdx':"));
    std::ofstream(std::string(std::getenv(kFolderVariable)) + "/get-line") << get;
    if (!HasFailure()) {
        std::_Exit(0);  // as a crash would: no shutdown, the area is left as the dump made it
    }
}

class StoredCrashDump : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/crashdump-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mFolder = pattern;
        LtSetCrashDumpFolder(mFolder.c_str());
    }
    void TearDown() override {
        stop();
        LtSetCrashDumpFolder(nullptr);
        std::filesystem::remove_all(mFolder);
    }
    std::filesystem::path area() const { return mFolder / kLtCrashDumpFileName; }
    std::vector<std::string> startAndCapture() {
        DebugCapture capture;
        EXPECT_EQ(lattice::initialize("CRASH002", Config()), 200u);
        mStarted = true;
        return capture.take();
    }
    void stop() {
        if (mStarted) {
            lattice::shutdown();
        }
        mStarted = false;
    }

    std::filesystem::path mFolder;
    bool mStarted = false;
};

// One process dumps into the area of a work folder and dies; the next start of the middleware
// on that folder prints the stored events as system events, once, and clears the area.
TEST_F(StoredCrashDump, ADumpOfOneRunIsPrintedAtTheNextStartAndCleared) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kFolderVariable, mFolder.c_str(), 1);
        execl("/proc/self/exe", "crashdump-child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=CrashDumpChild.DISABLED_DumpsAndDies", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the dumping run failed";
    const std::string get = readFile(mFolder / "get-line");
    ASSERT_FALSE(get.empty());
    ASSERT_GE(std::filesystem::file_size(area()), kLtCrashDumpAreaSize);

    const std::vector<std::string> lines = startAndCapture();
    // Every record of the one dump (the second was skipped), under its context's id.
    EXPECT_EQ(1u, countContaining(
                      lines, "LTMAIN ERR: 'Execution context: " + std::to_string(kKdx) + "':"));
    EXPECT_EQ(1u, countContaining(lines, "'Execution context: "));
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: " + get));
    // The queued message's buffer went with the run that stored it: it is never read.
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: Message deserialization failed"));
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR:  TIMERM    :C=32769 T=0"));
    EXPECT_EQ(32u, countContaining(lines, " TIMERM    :C=32769 T="));
    EXPECT_EQ(0u, countContaining(lines, "corrupted"));
    EXPECT_EQ(std::string(4, '\0'), readFile(area()).substr(0, 4)) << "the magic is cleared";

    // Cleared: the start after that prints nothing of it.
    stop();
    const std::vector<std::string> again = startAndCapture();
    EXPECT_EQ(0u, countContaining(again, "Execution context"));
    EXPECT_EQ(0u, countContaining(again, "TIMERM"));
    EXPECT_EQ(0u, countContaining(again, "corrupted"));
}

TEST_F(StoredCrashDump, ADamagedAreaIsReportedAndClearedNeverPrinted) {
    struct Case {
        const char* name;
        std::string magic;
        unsigned char count;
    };
    const Case cases[] = {
        {"wrong magic", std::string("LTD\0", 4), 1},
        {"count 63", std::string("LTC\0", 4), 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(kLtCrashDumpAreaSize, '\0');
        bytes.replace(0, 4, c.magic);
        bytes.replace(4, 15, std::string(15, '\0'));  // context 0 starts at record 0
        bytes[19] = static_cast<char>(c.count);
        bytes[24] = static_cast<char>(EVENT_TIMER);
        std::ofstream(area().string(), std::ios::binary | std::ios::trunc) << bytes;
        LtSetCrashDumpFolder(nullptr);  // the next start maps the file afresh
        LtSetCrashDumpFolder(mFolder.c_str());

        const std::vector<std::string> lines = startAndCapture();
        EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: CrashDump appears corrupted, clearing"));
        EXPECT_EQ(0u, countContaining(lines, "Execution context"));
        EXPECT_EQ(0u, countContaining(lines, "TIMERM"));
        EXPECT_EQ(std::string(4, '\0'), readFile(area()).substr(0, 4));
        stop();
    }
}

// A start whose crash-dump file cannot be given its blocks: run only as the child of the test
// below, in the place that test prepared.
TEST(CrashDumpAreaChild, DISABLED_StartsWithoutTheArea) {
    const char* folder = std::getenv(kFolderVariable);
    ASSERT_NE(folder, nullptr);
    LtSetCrashDumpFolder(folder);
    std::vector<std::string> lines;
    {
        DebugCapture capture;
        ASSERT_EQ(lattice::initialize("CRASH003", Config()), 200u);
        lines = capture.take();
    }
    std::size_t size = 99;
    EXPECT_EQ(nullptr, LtGetCrashDumpMemoryArea(size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN WRN: No crash-dump area, dumps are printed: "));
    const char* reason = std::getenv("KDX_TEST_CRASHDUMP_REASON");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(1u, countContaining(lines, reason));
    lattice::shutdown();
    LtSetCrashDumpFolder(nullptr);
}

// On a full disk (or past the file size limit) the file's blocks cannot be had: the start goes
// on without the area and says so, where a store through a mapping of a hole would kill it.
TEST_F(StoredCrashDump, AFileWhoseBlocksCannotBeReservedGivesAStartWithoutTheArea) {
    enum class Place { FullDisk, FullDiskSparseFile, SizeLimit };
    struct Case {
        const char* name;
        Place place;
        const char* reason;
    };
    const Case cases[] = {
        {"a new file on a full disk", Place::FullDisk, "No space left on device"},
        {"a sparse file of an earlier run on a full disk", Place::FullDiskSparseFile,
         "No space left on device"},
        {"a file size limit", Place::SizeLimit, "File too large"},
    };
    constexpr int kNoNamespace = 77;
    const bool root = geteuid() == 0;
    // Made before the fork: the child of a threaded process only makes system calls.
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1";
    const std::string deny = "deny";
    const std::string file = area().string();
    const std::string filler = (mFolder / "filler").string();
    static const char kBlock[4096] = {1};
    std::size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(area());
        const bool fullDisk = c.place != Place::SizeLimit;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (fullDisk) {
                // A small file system of this child's own, filled up.
                if (unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) _exit(kNoNamespace);
                if (!root) {
                    const auto put = [](const char* path, const std::string& text) {
                        const int fd = open(path, O_WRONLY);
                        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) ==
                                                       static_cast<ssize_t>(text.size());
                        if (fd >= 0) close(fd);
                        return ok;
                    };
                    put("/proc/self/setgroups", deny);
                    if (!put("/proc/self/uid_map", uidMap) || !put("/proc/self/gid_map", gidMap))
                        _exit(kNoNamespace);
                }
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", mFolder.c_str(), "tmpfs", 0, "size=64k") != 0) {
                    _exit(kNoNamespace);
                }
                if (c.place == Place::FullDiskSparseFile) {
                    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
                    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kLtCrashDumpAreaSize)) != 0)
                        _exit(2);
                    close(fd);
                }
                const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
                if (fd < 0) _exit(2);
                while (write(fd, kBlock, sizeof kBlock) > 0) {
                }
                close(fd);
            } else {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit none{0, 0};
                if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(2);
            }
            setenv(kFolderVariable, mFolder.c_str(), 1);
            setenv("KDX_TEST_CRASHDUMP_REASON", c.reason, 1);
            execl("/proc/self/exe", "crashdump-child", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=CrashDumpAreaChild.DISABLED_StartsWithoutTheArea",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
            std::printf("[ SKIPPED  ] %s: no mount namespace on this machine\n", c.name);
            continue;
        }
        EXPECT_FALSE(WIFSIGNALED(status)) << "the start died of signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start failed";
        ++ran;
    }
    // The size limit needs no privilege: at least that case ran everywhere.
    EXPECT_GE(ran, 1u);
}

// Two starts of a run whose crash-dump file takes no writes, each taking a dump: run only as the
// child of the test below, which limits the size of the files it writes.
TEST(CrashDumpAreaChild, DISABLED_StartsTwiceWhileWritesFail) {
    const char* folder = std::getenv(kFolderVariable);
    ASSERT_NE(folder, nullptr);
    const std::string reason =
        ": cannot write " + std::string(folder) + "/" + kLtCrashDumpFileName + ": File too large";
    LtSetCrashDumpFolder(folder);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::vector<std::string> lines;
        {
            DebugCapture capture;
            ASSERT_EQ(lattice::initialize("CRASH004", Config()), 200u);
            Lattice::getInstance().crashDump();
            lines = capture.take();
        }
        lattice::shutdown();
        EXPECT_GE(countContaining(lines, reason), 1u);
        const auto warned = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("LTMAIN WRN: ", 0) == 0 && l.find(reason) != std::string::npos;
        });
        EXPECT_EQ(countContaining(lines, reason), static_cast<std::size_t>(warned));
        EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: 'kdx':")) << "the dump is printed";
    }
    LtSetCrashDumpFolder(nullptr);
}

// A disk that takes no more writes after the area was made (a full copy-on-write disk; here the
// file size limit, which needs no privilege): each start clears or initialises the area, and each
// dump would be kept in it. Those writes fail with a warning, the run goes on and prints its
// dumps, and nothing reaches the file: a start that can write finds it as it was.
TEST_F(StoredCrashDump, AFileThatTakesNoMoreWritesCostsItsDumpsNeverTheProcess) {
    std::string cleared(kLtCrashDumpAreaSize, '\0');
    std::string stored = cleared;
    stored.replace(0, 4, std::string("LTC\0", 4));
    stored.replace(4, 15, std::string(15, '\xFF'));
    stored[4 + kKdx] = 0;  // one timer record of the kdx context
    stored[19] = 1;
    stored[24] = static_cast<char>(EVENT_TIMER);
    stored[26] = 0x01;
    stored[27] = static_cast<char>(0x80);
    stored[28] = 5;
    struct Case {
        const char* name;
        const std::string& bytes;
        std::size_t printedLater;
    };
    const Case cases[] = {
        {"an area cleared, as every start leaves it", cleared, 0},
        {"a dump stored by an earlier run", stored, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(area().string(), std::ios::binary | std::ios::trunc) << c.bytes;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(2);
            setenv(kFolderVariable, mFolder.c_str(), 1);
            execl("/proc/self/exe", "crashdump-child", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=CrashDumpAreaChild.DISABLED_StartsTwiceWhileWritesFail",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFSIGNALED(status)) << "the run died of signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run failed";
        EXPECT_EQ(c.bytes, readFile(area()));

        LtSetCrashDumpFolder(nullptr);  // the next start reads the file afresh
        LtSetCrashDumpFolder(mFolder.c_str());
        const std::vector<std::string> lines = startAndCapture();
        EXPECT_EQ(c.printedLater, countContaining(lines, "LTMAIN ERR:  TIMERM    :C=32769 T=5"));
        EXPECT_EQ(0u, countContaining(lines, "LTMAIN WRN: "));
        EXPECT_EQ(std::string(4, '\0'), readFile(area()).substr(0, 4));
        stop();
    }
}

}  // namespace
}  // namespace lattice::test
