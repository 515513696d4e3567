/*
 * Drives the legacy logbook node through a connected test server, with an in-memory provider
 * standing in for the device. A request built by ask() travels through the server to the node,
 * which calls FakeLogbook; the tests then check the answer, the files under the test directory and
 * the provider's counters. Progress takes the opposite way: the provider calls the listener, and
 * the resulting PUTs end up in StatusRecorder. The fixture must start the server, set the data
 * directory, add the node and register device 1234, in that order, before a test body runs.
 */
#include "resources/legacy/LegacyDeviceLogbook.h"

#include "core/kdx/ServerNode.h"
#include "legacy/service/LogbookListener.h"
#include "legacy/service/LogbookProvider.h"
#include "resources/data/ConnectedDataServer.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Vellum {
namespace {

namespace fs = boost::filesystem;
using KDX::test::ConnectedAnswer;

// A logbook kept in memory: log 7 has data and a summary; counts what it is asked.
ltjson::Json parse(const std::string& text) {
    // The parser reports a fault through error instead of throwing, so the expectation prints the
    // offending text and the test goes on with whatever value came back.
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// Results and progress are plain fields that a test sets between requests. Only mHold and mHeld
// are guarded by mMutex; the counters are atomic because requests may be served on another thread
// than the one that reads them.
class FakeLogbook : public LogbookProvider {
public:
    bool initLogbook(const std::string& serial, LogbookListener& listener) override {
        ++mInits;
        // Progress goes out before the lock is taken, so the listener never runs while mMutex is
        // held and reports still flow when the call is about to be held.
        for (int percent : mProgress) listener.doUpdateProgress(percent, serial);
        std::unique_lock<std::mutex> lock(mMutex);
        // mHeld becomes true only if hold() came first, and the notify wakes waitHeld(). Without a
        // hold the wait's predicate is already true, so the call passes straight through.
        mHeld = mHold;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mHold; });
        mHeld = false;
        return mInitResult;
    }
    DeviceResult getLogbook(const std::string&, const ltjson::Json& parameters,
                            std::string& out) override {
        // The parameters are kept as text so that a test can check what the node passed on from
        // the request body.
        mParameters = parameters.dump();
        out = R"([{"Id":7}])";
        return mResult;
    }
    DeviceResult getLogEntry(const std::string&, std::uint32_t logId, std::ostream& out,
                             std::ostream* second) override {
        // Counted before any check, so a count of zero proves that the node refused the request
        // without asking for the entry at all.
        ++mEntryReads;
        if (logId != 7) return DEVICE_RESULT_NOT_VALID_DATA;
        // Some output is written before the failure on purpose: a node that streamed straight into
        // the target file would leave "partial" there, and the failed-read test would notice.
        if (mResult != DEVICE_RESULT_OK) {
            out << "partial";
            return mResult;
        }
        out << R"({"Samples":[1,2]})";
        // second is null when the caller wants no summary, so it has to be tested before use.
        if (second) *second << R"({"Summary":1})";
        return DEVICE_RESULT_OK;
    }
    DeviceResult getSyncedState(const std::string&, std::uint32_t logId, bool& synced) override {
        // Indexing the map inserts false for a log not seen before, which is why log 7 reads as
        // not synced until a PUT changes it.
        synced = mSynced[logId];
        return mResult;
    }
    DeviceResult putSyncedState(const std::string&, std::uint32_t logId, bool synced) override {
        mSynced[logId] = synced;
        return mResult;
    }
    DeviceResult putAllSynced(const std::string&) override {
        ++mAllSynced;
        return mResult;
    }

    // Call this before the request that should block; an initLogbook() already past its wait is
    // not affected.
    void hold() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = false;
        mChanged.notify_all();
    }
    // Waits until a call is really parked inside initLogbook(). It gives up after ten seconds and
    // returns false, so a request that never arrives fails the test instead of hanging it.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mHeld; });
    }

    std::vector<int> mProgress;
    bool mInitResult = true;
    DeviceResult mResult = DEVICE_RESULT_OK;
    std::string mParameters;
    std::map<std::uint32_t, bool> mSynced;
    std::atomic<int> mInits{0};
    std::atomic<int> mEntryReads{0};
    std::atomic<int> mAllSynced{0};

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHold = false;
    bool mHeld = false;
};

// The API root's logbook node as far as progress reports go: it records the PUTs.
class StatusRecorder : public KDX::ServerNode<KDX::JsonBody> {
public:
    explicit StatusRecorder(const KDX::Server* server)
        : ServerNode<KDX::JsonBody>("Logbook", server, true) {}
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // URI and body are joined into one string, so a single comparison covers both where a
        // report went and what it said.
        mPuts.push_back(header.mUri + " " + body.dump());
        return KDX::Response(KDX::OK, {}, {}, {});
    }
    // Returns a copy taken under the lock, since a test polls this while reports may still be
    // arriving.
    std::vector<std::string> puts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPuts;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mPuts;
};

class LogbookServer : public KDX::test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;
    // Null until addNodes() has run; kept public so that tests can read the recorded PUTs through
    // the server.
    std::shared_ptr<StatusRecorder> recorder;

protected:
    void addNodes(const std::shared_ptr<KDX::Node>& root) override {
        recorder = std::make_shared<StatusRecorder>(this);
        root->createChild(recorder);
    }
};

class LegacyDeviceLogbookTest : public KDX::test::ConnectedDataServerTest<LogbookServer> {
protected:
    void SetUp() override {
        startServer("kdx-legacy-logbook-", 4);
        // File targets given by bare name are resolved against this directory, so it has to be set
        // before the first request.
        Vellum::setDataDirectory(mDir / "data");
        mNode = std::make_shared<LegacyDeviceLogbook>(nullptr, mProvider);
        // An ASSERT inside a helper only leaves that helper; this wrapper makes its failure end
        // SetUp() as well.
        ASSERT_NO_FATAL_FAILURE(addLegacyNode(mNode));
        const auto added = request(KDX::POST, "kelvor://KDX/ConnectedDevices",
                                   R"({"Serial":"1234","Connection":{"Type":"Legacy"},)"
                                   R"("DeviceInfo":{"Name":"D"}})");
        ASSERT_EQ(added.status, KDX::CREATED);
    }

    ConnectedAnswer ask(KDX::CallType type, const std::string& path, const std::string& body = "") {
        return request(type, "kelvor://LegacyDevice/Logbook/" + path, body);
    }
    // Also serves successful answers: with OK and an empty text it checks that no reason was
    // given.
    void expectRefused(const ConnectedAnswer& answer, KDX::Status status, const std::string& text) {
        EXPECT_EQ(answer.status, status) << answer.reason;
        EXPECT_EQ(answer.reason, text);
    }
    std::string read(const fs::path& path) {
        std::ifstream in(path.string(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lists what requests left in the data directory, including stray temporary files. The
    // application log is skipped because it is not a request's output, and the names are sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> dataFiles() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mDir / "data")) {
            const std::string name = entry.path().filename().string();
            if (name != "kelvorapp.log") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<FakeLogbook> mProvider = std::make_shared<FakeLogbook>();
    std::shared_ptr<LegacyDeviceLogbook> mNode;
};

TEST_F(LegacyDeviceLogbookTest, ResourcesByPath) {
    struct Case {
        KDX::CallType type;
        const char* path;
        KDX::Status status;
        const char* reason;
    };
    // Resource names match in any letter case, as "ENTRIES" and "Data" show. An entry needs both
    // "byid" and a resource after the number, and one segment too many is refused. The status path
    // answers even for a serial that was never registered.
    const Case cases[] = {
        {KDX::GET, "1234/ENTRIES", KDX::OK, ""},
        {KDX::GET, "1234/byid/7", KDX::NOT_FOUND, "invalid resource"},
        {KDX::GET, "1234/data/7", KDX::NOT_FOUND, "invalid resource"},
        {KDX::GET, "1234/byid/7/data/x", KDX::NOT_FOUND, "invalid resource"},
        {KDX::GET, "1234/nothing", KDX::NOT_FOUND, "invalid resource"},
        {KDX::GET, "1234/summary", KDX::NOT_IMPLEMENTED,
         "Summary reading not supported with legacy devices"},
        {KDX::GET, "1234/byid/7/Data", KDX::OK, ""},
        {KDX::PUT, "1234/entries", KDX::NOT_FOUND, "invalid resource"},
        {KDX::PUT, "NOTHERE/status", KDX::OK, ""},
        {KDX::POST, "1234/entries", KDX::NOT_IMPLEMENTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        expectRefused(ask(c.type, c.path, "{}"), c.status, c.reason);
    }
    const auto entries = ask(KDX::GET, "1234/entries", R"({"Since":5})");
    EXPECT_EQ(entries.body, parse(R"([{"Id":7}])"));
    // Both sides are parsed so that the comparison is about values and not about how the JSON text
    // is spaced.
    EXPECT_EQ(parse(mProvider->mParameters), parse(R"({"Since":5})"));
}

TEST_F(LegacyDeviceLogbookTest, LogDataInlineOrIntoFiles) {
    // With no target in the body, the entry comes back in the answer itself.
    const auto inlined = ask(KDX::GET, "1234/byid/7/data", "");
    ASSERT_EQ(inlined.status, KDX::OK) << inlined.reason;
    EXPECT_EQ(inlined.body, parse(R"({"Samples":[1,2]})"));

    ASSERT_EQ(ask(KDX::GET, "1234/byid/7/data", R"({"DataFile":"log7.json"})").status, KDX::OK);
    EXPECT_EQ(read(mDir / "data" / "log7.json"), R"({"Samples":[1,2]})");

    const std::string uri = "file://" + (mDir / "tmp" / "s.json").string();
    const auto both = ask(KDX::GET, "1234/byid/7/tofile",
                          R"({"DataFile":"d.json","SummaryFileURI":")" + uri + R"("})");
    ASSERT_EQ(both.status, KDX::OK) << both.reason;
    EXPECT_EQ(read(mDir / "data" / "d.json"), R"({"Samples":[1,2]})");
    EXPECT_EQ(read(mDir / "tmp" / "s.json"), R"({"Summary":1})");

    // A summary alone: the data goes nowhere.
    ASSERT_EQ(ask(KDX::GET, "1234/byid/7/tofile", R"({"SummaryFile":"only.json"})").status,
              KDX::OK);
    EXPECT_EQ(read(mDir / "data" / "only.json"), R"({"Summary":1})");
    // The full listing shows that the summary-only request created no data file and that no
    // temporary file stayed behind; s.json is absent because it went to tmp.
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"d.json", "log7.json", "only.json"}));
}

TEST_F(LegacyDeviceLogbookTest, FileParametersThatAreRefused) {
    struct Case {
        const char* resource;
        const char* body;
        KDX::Status status;
        const char* reason;
    };
    // The two styles of target can't be mixed, in short or in URI form. On "tofile" a value that
    // isn't a string is refused by name, even when the other target is valid, as with DataFile "a"
    // beside an array for SummaryFile.
    const Case cases[] = {
        {"tofile", R"({"ToFile":"a","DataFile":"b"})", KDX::BAD_REQUEST,
         "Invalid mix of ToFile and DataFile/SummaryFile parameters"},
        {"tofile", R"({"ToFileURI":"file:///a","SummaryFileURI":"file:///b"})", KDX::BAD_REQUEST,
         "Invalid mix of ToFileURI and DataFile/SummaryFileURI parameters"},
        {"tofile", R"({"DataFileURI":5})", KDX::BAD_REQUEST, "Invalid DataFileURI parameter value"},
        {"tofile", R"({"DataFile":"a","SummaryFile":[]})", KDX::BAD_REQUEST,
         "Invalid SummaryFile parameter value"},
        // Short forms stay inside the data directory; long forms must be absolute.
        {"data", R"({"DataFile":"../outside.json"})", KDX::BAD_REQUEST,
         "Failed to open file for the data"},
        {"data", R"({"DataFile":"/tmp/outside.json"})", KDX::BAD_REQUEST,
         "Failed to open file for the data"},
        {"data", R"({"ToFileURI":"file://relative.json"})", KDX::BAD_REQUEST,
         "Failed to open file for the data"},
        {"tofile", R"({"SummaryFile":""})", KDX::BAD_REQUEST,
         "Failed to open file for the summary"},
        {"tofile", R"({"DataFile":"missing/dir/d.json"})", KDX::BAD_REQUEST,
         "Failed to open file for the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        expectRefused(ask(KDX::GET, std::string("1234/byid/7/") + c.resource, c.body), c.status,
                      c.reason);
    }
    // Targets are checked before the device is read: none of the refused requests reached the
    // provider, and none left a file.
    EXPECT_EQ(mProvider->mEntryReads.load(), 0);
    EXPECT_TRUE(dataFiles().empty());

    // A target alone writes nothing; on "data" a value of the wrong kind is ignored.
    EXPECT_EQ(ask(KDX::GET, "1234/byid/7/tofile", R"({"ToFileURI":"file:///x"})").status, KDX::OK);
    EXPECT_EQ(mProvider->mEntryReads.load(), 0);
    // The same body that "tofile" refuses above falls back to an inline answer here.
    const auto inlined = ask(KDX::GET, "1234/byid/7/data", R"({"DataFileURI":5})");
    EXPECT_EQ(inlined.body, parse(R"({"Samples":[1,2]})"));
}

TEST_F(LegacyDeviceLogbookTest, AFailedReadLeavesTheTargetAsItWas) {
    // The temporary stream closes at the end of the statement, so "old" is on disk before the
    // request is sent.
    std::ofstream((mDir / "data" / "kept.json").string()) << "old";
    mProvider->mResult = DEVICE_RESULT_DEVICE_LOST;
    expectRefused(ask(KDX::GET, "1234/byid/7/data", R"({"DataFile":"kept.json"})"),
                  KDX::BAD_GATEWAY,
                  "Failed to get log entry from the device. Connection failure - device lost");
    EXPECT_EQ(read(mDir / "data" / "kept.json"), "old");
    // Only the old file may remain: the "partial" output must show up neither in the target nor in
    // a leftover beside it.
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"kept.json"});

    // A link in the target's place is refused, never followed.
    mProvider->mResult = DEVICE_RESULT_OK;
    std::ofstream((mDir / "tmp" / "victim").string()) << "victim";
    fs::create_symlink(mDir / "tmp" / "victim", mDir / "data" / "link.json");
    EXPECT_EQ(ask(KDX::GET, "1234/byid/7/data", R"({"DataFile":"link.json"})").status,
              KDX::BAD_REQUEST);
    EXPECT_EQ(read(mDir / "tmp" / "victim"), "victim");
}

TEST_F(LegacyDeviceLogbookTest, SyncedFlags) {
    EXPECT_EQ(ask(KDX::GET, "1234/byid/7/synced").body, ltjson::Json(false));
    ASSERT_EQ(ask(KDX::PUT, "1234/byid/7/synced", R"({"State":true})").status, KDX::OK);
    EXPECT_EQ(ask(KDX::GET, "1234/byid/7/synced").body, ltjson::Json(true));
    // The number 1 is not taken for true; State has to be a JSON boolean.
    expectRefused(ask(KDX::PUT, "1234/byid/7/synced", R"({"State":1})"), KDX::BAD_REQUEST,
                  "State-parameter missing or invalid type");
    ASSERT_EQ(ask(KDX::PUT, "1234/synced", "{}").status, KDX::OK);
    EXPECT_EQ(mProvider->mAllSynced.load(), 1);

    // One device result gives the same status everywhere, but the reads put their own sentence
    // before the result's text while marking everything synced returns that text alone.
    mProvider->mResult = DEVICE_RESULT_NOT_SUPPORTED;
    expectRefused(ask(KDX::GET, "1234/byid/7/synced"), KDX::NOT_IMPLEMENTED,
                  "Failed to get sync state for the move. Device does not support the request");
    expectRefused(ask(KDX::PUT, "1234/synced", "{}"), KDX::NOT_IMPLEMENTED,
                  "Device does not support the request");
    expectRefused(ask(KDX::GET, "1234/entries"), KDX::NOT_IMPLEMENTED,
                  "Failed to get logbook from the device. Device does not support the request");
}

TEST_F(LegacyDeviceLogbookTest, InitReportsProgressToTheStatusUriWithoutTheHash) {
    // 25 and 26 are neighbours to show that close steps are not merged: each value must give its
    // own PUT.
    mProvider->mProgress = {0, 25, 26, 100};
    const auto answer = ask(KDX::GET, "1234/init");
    ASSERT_EQ(answer.status, KDX::OK) << answer.reason;
    // A serial held with its "#" is reported without it.
    mNode->doUpdateProgress(7, "#1234");
    // Reports may arrive after the init answer, so the test waits for all five: four from the
    // provider and one from the direct call.
    ASSERT_TRUE(testsupport::waitFor([&] { return server->recorder->puts().size() == 5; }));
    std::vector<std::string> puts = server->recorder->puts();
    // Arrival order isn't part of the check. Sorting is by text, which is why 100 comes before 25
    // and 7 comes last in the expected list.
    std::sort(puts.begin(), puts.end());
    // The private request reaches the node under the public scheme.
    const auto put = [](int percent) {
        return "kelvor://KDX/Logbook/1234/Status " +
               ltjson::Json(ltjson::Json::object{{"Serial", "1234"}, {"Progress", percent}}).dump();
    };
    EXPECT_EQ(puts, (std::vector<std::string>{put(0), put(100), put(25), put(26), put(7)}));

    mProvider->mInitResult = false;
    expectRefused(ask(KDX::GET, "1234/init"), KDX::INTERNAL_SERVER_ERROR, "Failed to init logbook");
}

TEST_F(LegacyDeviceLogbookTest, ASecondRequestWhileOneHoldsTheDeviceIsBusy) {
    mProvider->hold();
    // launch::async is required: a deferred call would not start until first.get(), and waitHeld()
    // would time out.
    auto first = std::async(std::launch::async, [&] { return ask(KDX::GET, "1234/init"); });
    // Without this wait the second request could overtake the first and find the device free.
    ASSERT_TRUE(mProvider->waitHeld());
    expectRefused(ask(KDX::GET, "1234/entries"), KDX::CONFLICT, "Device is busy");
    // Progress reports reserve nothing.
    EXPECT_EQ(ask(KDX::PUT, "1234/status", "{}").status, KDX::OK);
    // Must come before first.get(), which would otherwise wait for a call that nobody lets go.
    mProvider->release();
    EXPECT_EQ(first.get().status, KDX::OK);
    EXPECT_EQ(ask(KDX::GET, "1234/entries").status, KDX::OK);
}

TEST_F(LegacyDeviceLogbookTest, WithoutTheProviderTheLogbookIsNotAvailable) {
    // Drops the fixture's reference. The expected answers hold only if the node itself doesn't
    // keep the provider alive and checks for it on each request.
    mProvider.reset();
    for (const char* path : {"1234/init", "1234/entries", "1234/byid/7/data"}) {
        expectRefused(ask(KDX::GET, path), KDX::INTERNAL_SERVER_ERROR, "Logbook not available");
    }
    expectRefused(ask(KDX::PUT, "1234/synced", "{}"), KDX::INTERNAL_SERVER_ERROR,
                  "Logbook not available");
}

}  // namespace
}  // namespace Vellum
