// Devices that answer badly or for ever: every task must end, and nothing is read past an
// answer (run under the sanitizers to see the second).
#include <gtest/gtest.h>

#include "legacy/device/base/NspPeerScripts.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspFileTasks.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nsp/NspStreamFraming.h"
#include "legacy/parley/base/PortBase.h"

using namespace devicetest;
using namespace Parley;
using parleytest::LogCapture;
using Task::NspData::put32;

namespace {

// Keeps the last request the task wrote.
class RecordingPort : public PortBase {
public:
    // The port has nothing above it yet; DirectRig links it to the protocol afterwards.
    RecordingPort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    // Anything shorter than a packet header is reported as written but neither kept nor counted,
    // so DirectHost does not answer it.
    bool write(const uint8_t* data, unsigned length, unsigned* written) override {
        if (length >= kNspHeaderSize) {
            last.readFrom(data);
            std::copy(data + kNspHeaderSize, data + length, last.data);
            ++requests;
        }
        if (written) *written = length;
        return true;
    }
    // Answers do not come through the port, since DirectHost hands them to routePacket. A read
    // therefore succeeds with zero bytes.
    bool read(uint8_t*, unsigned, unsigned* received) override {
        if (received) *received = 0;
        return true;
    }
    NspPacket last;
    // DirectHost compares this count with the one it last answered to spot a new request, and the
    // tests read it to see how often a task sent. A packet that is sent again counts again.
    size_t requests = 0;
};

// A device without threads or waits: each poll answers the newest request at once through the
// script, so long chains take no time. The answers go to the task as the host routes them.
class DirectHost : public NspHost {
public:
    explicit DirectHost(std::shared_ptr<RecordingPort> port) : mPort(std::move(port)) {}
    // The clock moves only here, by the full timeout asked for, even when an answer follows at
    // once. A task that gets nothing useful thus reaches its timeout without real waiting.
    int poll(unsigned timeout) override {
        mNow += timeout;
        if (mPort->requests == mAnswered) return 0;
        // The count is noted before routing, so a request written while an answer is being routed
        // still looks new to the next poll. Of several requests written between two polls only the
        // last gets an answer.
        mAnswered = mPort->requests;
        for (NspPacket& answer : script(mPort->last)) routePacket(answer);
        return 0;
    }
    // The returned clock reads mNow through this host, so it must not be called after the host is
    // gone.
    Timer::Clock clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mNow));
        };
    }
    NspPeer::Script script;

private:
    std::shared_ptr<RecordingPort> mPort;
    size_t mAnswered = 0;
    int64_t mNow = 1000000;
};

// The members are built in the order they are declared: the host needs the port and the device
// needs the host, so port must stay above host and host above device. The old debug level is saved
// before the constructor's body changes it.
struct DirectRig {
    // Long chains would log every packet; errors are what these tests look for.
    DirectRig() : level(Vellum::getDebugLevel()) {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR);
        port->setUpperLayer(nsp);
        nsp->setLowerLayer(port);
        host->initForPort(port);
    }
    // Undoes the wiring in both directions and puts the debug level back, as that level would
    // otherwise carry over into later tests of the same process.
    ~DirectRig() {
        host->releasePort();
        port->setUpperLayer(nullptr);
        nsp->setLowerLayer(nullptr);
        Vellum::setDebugLevel(level);
    }
    int run(Task::DeviceTask& task) {
        // The timer has to be replaced before the task runs: with this one its timeouts follow the
        // time that poll adds up, not the real clock.
        task.mpTimer = std::make_shared<Timer>(host->clock());
        return task.runTask();
    }
    int level;
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    std::shared_ptr<NspProtocol> nsp = std::make_shared<NspProtocol>();
    std::shared_ptr<DirectHost> host = std::make_shared<DirectHost>(port);
    RigDevice device{host};
};

NspPacket fileReadAnswer(const NspPacket& request, uint32_t offset, uint32_t count,
                         uint32_t held) {
    // The count is what the answer claims and held is what its size admits, so the two can
    // disagree. The data bytes after the first 8 are not set here; a test that looks at them fills
    // them itself.
    NspPacket answer = NspPeer::answerTo(request);
    put32(answer.data, offset);
    put32(answer.data + 4, count);
    answer.dataSize = 8 + held;
    return answer;
}

using Make = std::function<std::unique_ptr<Task::DeviceTask>(EndDevice*)>;

// The factories let a table name its tasks before there is a device: each row gets a rig of its
// own later, and only then is the task made for that rig's device.
Make pathGet() {
    return [](EndDevice* d) { return std::make_unique<Task::NSP::PathGet>(std::string("q"), d); };
}
Make settingsLoad() {
    return [](EndDevice* d) { return std::make_unique<Task::NSP::SettingsLoad>(d); };
}
Make descriptorLoad() {
    return [](EndDevice* d) { return std::make_unique<Task::NSP::DescriptorLoad>(d); };
}
Make directoryRead() {
    return [](EndDevice* d) { return std::make_unique<Task::NSP::DirectoryRead>(d); };
}
Make fileRead(uint32_t size) {
    return [size](EndDevice* d) { return std::make_unique<Task::NSP::FileRead>(size, d); };
}

}  // namespace

// Two kinds of ending are told apart. Answers that keep bringing data run into a bound on the
// chain and give TASK_RESULT_ERROR, while answers that bring nothing new use up the tries and give
// TASK_RESULT_ERROR_TIMEOUT.
TEST(NspHostileAnswers, EveryTaskEnds) {
    struct Row {
        const char* what;
        Make make;
        NspPeer::Script script;
        int result;
    };
    // A portion follows 6 bytes of its own header, so this length fills an answer to
    // kNspMaxDataSize and reaches a bound in bytes with the fewest answers.
    const Bytes fullPortion(kNspMaxDataSize - 6, 0x42);
    auto endless = [&](const NspPacket& r) {
        return std::vector<NspPacket>{chainAnswer(r, 1, false, fullPortion)};
    };
    auto emptyPortions = [](const NspPacket& r) {
        return std::vector<NspPacket>{chainAnswer(r, 1, false, Bytes{})};
    };
    auto noBytes = [](const NspPacket& r) {
        NspPacket answer = NspPeer::answerTo(r);
        answer.dataSize = 0;
        return std::vector<NspPacket>{answer};
    };
    auto noEntries = [](const NspPacket& r) {
        return std::vector<NspPacket>{FileStore::listingAnswer(r, {}, false)};
    };
    // Fifty entries per answer and never the final flag, so the listing grows with each answer and
    // has to be stopped by a bound.
    auto manyEntries = [](const NspPacket& r) {
        std::vector<std::pair<uint32_t, std::string>> entries(50, {1, "ENTRY.LOG"});
        return std::vector<NspPacket>{FileStore::listingAnswer(r, entries, false)};
    };
    const std::vector<Row> rows = {
        {"a settings chain that never ends", settingsLoad(), endless, Task::TASK_RESULT_ERROR},
        {"a path answer that never ends", pathGet(), endless, Task::TASK_RESULT_ERROR},
        {"a listing that never ends", directoryRead(), manyEntries, Task::TASK_RESULT_ERROR},
        {"empty settings portions for ever", settingsLoad(), emptyPortions,
         Task::TASK_RESULT_ERROR_TIMEOUT},
        {"empty path portions for ever", pathGet(), emptyPortions, Task::TASK_RESULT_ERROR_TIMEOUT},
        {"empty descriptor portions for ever", descriptorLoad(), emptyPortions,
         Task::TASK_RESULT_ERROR_TIMEOUT},
        {"answers of no bytes for ever", settingsLoad(), noBytes, Task::TASK_RESULT_ERROR_TIMEOUT},
        {"listing answers of no bytes for ever", directoryRead(), noBytes,
         Task::TASK_RESULT_ERROR_TIMEOUT},
        {"listings of no entries for ever", directoryRead(), noEntries,
         Task::TASK_RESULT_ERROR_TIMEOUT},
        {"file reads of no bytes for ever", fileRead(100),
         [](const NspPacket& r) { return std::vector<NspPacket>{fileReadAnswer(r, 0, 0, 0)}; },
         Task::TASK_RESULT_ERROR_TIMEOUT},
        // The same first byte again and again: the end of the data never moves on.
        {"file reads that never get further", fileRead(100),
         [](const NspPacket& r) { return std::vector<NspPacket>{fileReadAnswer(r, 0, 1, 1)}; },
         Task::TASK_RESULT_ERROR_TIMEOUT},
    };
    for (const Row& row : rows) {
        // A fresh rig per row starts the request count and the clock anew. The task is declared
        // after the rig and so is destroyed first, while the device and clock it uses still exist.
        DirectRig rig;
        rig.host->script = row.script;
        auto task = row.make(&rig.device);
        EXPECT_EQ(row.result, rig.run(*task)) << row.what;
    }
}

// A chain that a device sends a byte at a time never reaches the chain's bound in bytes: it
// ends at its bound in answers, one request for each answer taken and one more.
TEST(NspHostileAnswers, AChainOfOneBytePortionsEndsAtItsBoundInAnswers) {
    LogCapture log;
    auto oneByte = [](const NspPacket& r) {
        return std::vector<NspPacket>{chainAnswer(r, 1, false, Bytes{0x42})};
    };
    auto oneEntry = [](const NspPacket& r) {
        return std::vector<NspPacket>{FileStore::listingAnswer(r, {{1, "E.LOG"}}, false)};
    };
    const std::vector<std::pair<Make, NspPeer::Script>> rows = {
        {settingsLoad(), oneByte}, {pathGet(), oneByte}, {directoryRead(), oneEntry}};
    for (const auto& row : rows) {
        DirectRig rig;
        rig.host->script = row.second;
        auto task = row.first(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.run(*task)) << task->getName();
        EXPECT_EQ(Task::NSP::kMaxChainAnswers + 1, rig.port->requests) << task->getName();
    }
    // One check after the loop covers the whole table, so it holds as soon as one of the rows has
    // logged the line.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "answers, giving up"));
}

// Each row answers the first request wrongly with bytes of 0xEE and the second one properly with
// 0x33. Two requests and a result of nothing but 0x33 show that the bad answer was dropped whole
// and the read asked again.
TEST(NspHostileAnswers, FileReadAnswersOutsideTheTaskAreNotTaken) {
    struct Row {
        const char* what;
        uint32_t offset, count, held;
    };
    // The task reads 16 bytes, and two rows are aimed at sums that wrap in 32 bits. Offset
    // 0xFFFFFFF8 plus 16 gives 8, which would seem to lie inside the range, and 8 header bytes
    // plus a count of 0xFFFFFFFF give 7, which would seem to fit the answer. The row with offset 8
    // simply ends at 24.
    const std::vector<Row> rows = {
        {"count larger than the answer", 0, 16, 15},
        {"count larger than a packet", 0, 0xFFFFFFFF, 16},
        {"offset near 2^32", 0xFFFFFFF8u, 16, 16},
        {"range past the size", 8, 16, 16},
        {"answer without its header", 0, 0, 0},
    };
    for (const Row& row : rows) {
        DirectRig rig;
        int n = 0;
        rig.host->script = [&](const NspPacket& r) {
            NspPacket answer;
            if (n++ == 0) {
                answer = fileReadAnswer(r, row.offset, row.count, row.held);
                std::fill(answer.data + 8, answer.data + 8 + row.held, 0xEE);
                // Only the last row has neither count nor data; its answer is cut to 7 bytes, one
                // less than the offset and count need.
                if (row.held == 0 && row.count == 0) answer.dataSize = 7;
            } else {
                answer = fileReadAnswer(r, 0, 16, 16);
                std::fill(answer.data + 8, answer.data + 24, 0x33);
            }
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::FileRead task(16, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.run(task)) << row.what;
        EXPECT_EQ(2u, rig.port->requests) << row.what;
        Bytes out(16);
        task.getData(out.data(), 16);
        EXPECT_EQ(Bytes(16, 0x33), out) << row.what;
    }
}

// An entry that does not fit stops the parsing but does not fail the task: the entries before it
// stay, and the final flag of the answer still ends the listing with TASK_RESULT_OK.
TEST(NspHostileAnswers, DirectoryEntriesPastTheAnswerEndItsParsing) {
    struct Row {
        const char* what;
        uint32_t count;
        uint32_t secondNameLength;
        size_t kept;
    };
    // The first row leaves the true length of TWO in place, so both entries are kept and the third
    // is the one missing. In the last row the length plus 8 wraps to 0 in 32 bits, so a check on a
    // wrapped sum would let it pass.
    const std::vector<Row> rows = {
        {"more entries counted than held", 5, 3, 2},
        {"a name running past the answer", 2, 200, 1},
        {"a name length near 2^32", 2, 0xFFFFFFF8u, 1},
    };
    for (const Row& row : rows) {
        LogCapture log;
        DirectRig rig;
        rig.host->script = [&](const NspPacket& r) {
            NspPacket answer = FileStore::listingAnswer(r, {{1, "ONE"}, {2, "TWO"}}, true);
            put32(answer.data, row.count);
            // The entries begin at byte 8 and the first takes 12 bytes, so the second starts at
            // byte 20 and its name length lies at byte 24.
            put32(answer.data + 8 + 12 + 4, row.secondNameLength);
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::DirectoryRead task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.run(task)) << row.what;
        // This has to be an ASSERT, because the next line reads the first entry.
        ASSERT_EQ(row.kept, task.getEntries().size()) << row.what;
        EXPECT_EQ("ONE", task.getEntries()[0].name);
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "runs past the answer")) << row.what;
    }
}

TEST(NspHostileAnswers, ShortAnswersHoldNothingToTake) {
    {
        DirectRig rig;
        rig.host->script = [](const NspPacket& r) {
            NspPacket answer = NspPeer::answerTo(r);
            // The size fills bytes 4 to 7, but the answer ends after 7 bytes. The packet's buffer
            // still holds 1234, so a task that ignored dataSize would report it instead of 0.
            put32(answer.data + 4, 1234);
            answer.dataSize = 7;
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::FileSize task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.run(task));
        EXPECT_EQ(0u, task.getSize());
    }
    {
        DirectRig rig;
        rig.host->script = [](const NspPacket& r) {
            NspPacket answer = NspPeer::answerTo(r);
            answer.dataSize = 4;  // the final flag lies beyond it
            answer.data[4] = 1;
            return std::vector<NspPacket>{answer};
        };
        // Had the flag past the end been read, the listing would have finished; the timeout shows
        // that it was not.
        Task::NSP::DirectoryRead task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.run(task));
    }
}
