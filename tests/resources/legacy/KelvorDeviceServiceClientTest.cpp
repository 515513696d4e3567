/*
 * Checks how the client passes reports about devices and firmware updates on to listeners that
 * tests append to it. The listeners here write each call into a list of strings, often shared
 * between them, so one comparison covers content, recipients and order. The client does not keep
 * its listeners alive: a test must hold a shared pointer for as long as a listener is to hear
 * anything. Further tests cover throwing listeners, appending from within a call and appending
 * while another thread reports.
 */
#include "resources/legacy/KelvorDeviceServiceClient.h"

#include "core/kdx/FirmwareListener.h"
#include "resources/devices/DeviceListener.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace KDX {
namespace {

using Heard = std::vector<std::string>;

// Several of these share one list, which is how the order across listeners can be compared.
class Devices : public DeviceListener {
public:
    Devices(std::string name, Heard& heard) : mName(std::move(name)), mHeard(heard) {}
    // Recorded so that a call would show up: the client is expected to turn its own short form
    // into the long one below, with model and hardware version empty.
    void doDeviceConnected(const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
        mHeard.push_back(mName + " short form");
    }
    void doDeviceConnected(const std::string& name, const std::string& serial,
                           const std::string& model, const std::string& hw, const std::string& sw,
                           const std::string& visible) override {
        // Recorded before the throw, so a failing listener is still seen to have been called.
        mHeard.push_back(mName + " connected " + name + "|" + serial + "|" + model + "|" + hw +
                         "|" + sw + "|" + visible);
        if (mThrow) throw std::runtime_error("listener down");
    }
    void doDeviceDisconnected(const std::string& serial, const std::string& visible) override {
        mHeard.push_back(mName + " disconnected " + serial + "|" + visible);
    }
    void resetDeviceConnection(const std::string&) override {}
    void shutdown() override {}

    bool mThrow = false;

private:
    std::string mName;
    Heard& mHeard;
};

// The firmware counterpart of Devices. Like it, it refers to the caller's list, which must outlive
// it.
class Updates : public FirmwareListener {
public:
    Updates(std::string name, Heard& heard) : mName(std::move(name)), mHeard(heard) {}
    void doUpdateProgress(int progress, const std::string& serial) override {
        mHeard.push_back(mName + " " + std::to_string(progress) + " " + serial);
        // Runs after the entry is recorded, so the hook already sees this call in the list.
        if (mOnProgress) mOnProgress();
    }
    void doUpdateFinished(int result, const std::string& serial,
                          const std::string& details) override {
        mHeard.push_back(mName + " end " + std::to_string(result) + " " + serial + " " + details);
        // Throws an int on purpose: it is no std::exception, so a handler for that type alone
        // would let it through.
        if (mThrow) throw 11;
    }

    bool mThrow = false;
    std::function<void()> mOnProgress;

private:
    std::string mName;
    Heard& mHeard;
};

TEST(KelvorDeviceServiceClientTest, DeviceReportsReachTheListenersStillThereInOrder) {
    Heard heard;
    KelvorDeviceServiceClient client;
    auto first = std::make_shared<Devices>("first", heard);
    auto gone = std::make_shared<Devices>("gone", heard);
    auto last = std::make_shared<Devices>("last", heard);
    // The braced list holds copies of the pointers, but just until the loop ends, so it does not
    // keep a listener alive past this line.
    for (const auto& listener : {first, gone, last}) client.appendDeviceListener(listener);
    // Drops the last strong reference; the client has none, so this listener must be missing from
    // the reports below.
    gone.reset();

    // The long form drops the leading '#': "#P123" reaches the listeners as "P123". The disconnect
    // below does the same.
    EXPECT_TRUE(client.deviceConnected("Strata", "#P123", "Wren", "71.0.0", "1.6.3", "P123"));
    client.deviceDisconnected("#P123", "P123");
    // The short form keeps the serial as it came and knows no model or hardware version.
    client.deviceConnected("Strata", "#P123", "1.6.3", {"ignored"}, "P123");
    EXPECT_EQ(
        (Heard{"first connected Strata|P123|Wren|71.0.0|1.6.3|P123",
               "last connected Strata|P123|Wren|71.0.0|1.6.3|P123", "first disconnected P123|P123",
               "last disconnected P123|P123", "first connected Strata|#P123|||1.6.3|P123",
               "last connected Strata|#P123|||1.6.3|P123"}),
        heard);
}

TEST(KelvorDeviceServiceClientTest, FirmwareReportsReachTheListenersStillThereInOrder) {
    Heard heard;
    KelvorDeviceServiceClient client;
    auto first = std::make_shared<Updates>("first", heard);
    auto gone = std::make_shared<Updates>("gone", heard);
    auto last = std::make_shared<Updates>("last", heard);
    for (const auto& listener : {first, gone, last}) client.appendFirmwareListener(listener);
    gone.reset();
    // The firmware engines reach the same object through their own interface.
    FirmwareUpdateReport& report = client;
    // Unlike the long device reports, firmware reports pass the serial on unchanged, '#' included.
    report.firmwareUpdateProgress(40, "#S1");
    report.firmwareUpdateFinished(9, "#S1", "why");
    EXPECT_EQ((Heard{"first 40 #S1", "last 40 #S1", "first end 9 #S1 why", "last end 9 #S1 why"}),
              heard);
}

TEST(KelvorDeviceServiceClientTest, WithoutListenersNothingHappensAndConnectStillAnswersTrue) {
    KelvorDeviceServiceClient client;
    EXPECT_EQ("KDX", client.getAppName());
    EXPECT_FALSE(client.getAppVersion().empty());
    EXPECT_TRUE(client.deviceConnected("Strata", "S1", "Wren", "1.0.0", "1.6.3", "S1"));
    client.deviceConnectingSoon("Strata", "S1", "S1");
    client.deviceDisconnected("S1", "S1");
    client.firmwareUpdateProgress(1, "S1");
    client.firmwareUpdateFinished(0, "S1", "");
    // Filled beforehand, so the test can see that the request is accepted without its answer being
    // touched.
    std::string answer = "kept";
    EXPECT_TRUE(client.receivedRequest(true, "request", answer, "extra"));
    EXPECT_EQ("kept", answer);
}

// A listener that throws is logged and passed over: the next one still hears the report, and
// the update's end is reported once to each, never a second time.
TEST(KelvorDeviceServiceClientTest, AThrowingListenerIsLoggedAndTheNextOneStillCalled) {
    testsupport::LogCapture log;
    Heard heard;
    KelvorDeviceServiceClient client;
    // Appended ahead of the good listener, so "next" can hear the report just when the exception
    // was caught inside the loop.
    auto broken = std::make_shared<Updates>("broken", heard);
    broken->mThrow = true;
    auto next = std::make_shared<Updates>("next", heard);
    client.appendFirmwareListener(broken);
    client.appendFirmwareListener(next);
    auto brokenDevices = std::make_shared<Devices>("broken", heard);
    brokenDevices->mThrow = true;
    auto nextDevices = std::make_shared<Devices>("next", heard);
    client.appendDeviceListener(brokenDevices);
    client.appendDeviceListener(nextDevices);

    EXPECT_NO_THROW(client.firmwareUpdateFinished(0, "S1", "done"));
    bool answered = false;
    EXPECT_NO_THROW(answered = client.deviceConnected("N", "S1", "M", "1", "2", "S1"));
    EXPECT_TRUE(answered);
    EXPECT_EQ((Heard{"broken end 0 S1 done", "next end 0 S1 done", "broken connected N|S1|M|1|2|S1",
                     "next connected N|S1|M|1|2|S1"}),
              heard);
    // The thrown int has no message, so the line expected here ends without one; the
    // std::runtime_error below adds its text.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "KelvorDeviceServiceClient::firmwareUpdateFinished: Listener failed"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "KelvorDeviceServiceClient::deviceConnected: Listener failed: "
                            "listener down"));
}

// The firmware node registers its listener while devices may already report: listeners are
// called outside the lock, so one may append another from its call; the new one hears the
// next report.
TEST(KelvorDeviceServiceClientTest, AListenerMayAppendAnotherWhileItIsCalled) {
    Heard heard;
    KelvorDeviceServiceClient client;
    // Held by the test from the start, so the listener is still alive when the second report
    // comes.
    auto late = std::make_shared<Updates>("late", heard);
    auto first = std::make_shared<Updates>("first", heard);
    first->mOnProgress = [&] {
        // The list has one entry during the first report and two by the time "first" hears the
        // second, so "late" is appended once. It misses report 10 and hears 20.
        if (heard.size() == 1) client.appendFirmwareListener(late);
    };
    client.appendFirmwareListener(first);
    client.firmwareUpdateProgress(10, "S1");
    client.firmwareUpdateProgress(20, "S1");
    EXPECT_EQ((Heard{"first 10 S1", "first 20 S1", "late 20 S1"}), heard);
}

// Reports come from the service's and the update threads while the firmware node appends its
// listener: each report reaches the listeners appended before it started.
TEST(KelvorDeviceServiceClientTest, ListenersAppendedWhileReportsComeAreHeard) {
    KelvorDeviceServiceClient client;
    // Two lists, because the exact count is checked for the first listener alone; how many reports
    // the others hear depends on timing.
    Heard first, later;
    auto listener = std::make_shared<Updates>("first", first);
    client.appendFirmwareListener(listener);
    // Keeps all fifty alive while the reporter thread may be calling them.
    std::vector<std::shared_ptr<Updates>> appended;
    for (int i = 0; i < 50; ++i) appended.push_back(std::make_shared<Updates>("later", later));
    std::thread reporter([&] {
        for (int i = 0; i < 200; ++i) client.firmwareUpdateProgress(i, "S1");
    });
    for (const auto& each : appended) client.appendFirmwareListener(each);
    // The lists have no lock. Until here the reporter thread alone writes them, and after the join
    // this thread alone uses them.
    reporter.join();
    // One entry for each of the 200 reports: appending meanwhile neither lost nor repeated a call
    // to the first listener.
    EXPECT_EQ(200u, first.size());
    client.firmwareUpdateProgress(200, "S1");
    EXPECT_EQ(201u, first.size());
}

}  // namespace
}  // namespace KDX
