/*
 * Pins down what the EndDevice base class does when a subclass adds little or nothing: how it
 * translates result codes, what its operations return by default, and how it handles model,
 * options, log text, device info, restart and progress. The tests build small in-memory devices on
 * protocol hosts, call the base methods and compare the results with tables of literal values.
 * PlainDevice supplies the bare identity. LoggingDevice and VersionedDevice override single hooks,
 * so that the base code calling those hooks can be seen working. Each test creates its own
 * devices, so the tests can run in any order, but inside a test later checks often rely on state
 * left by earlier ones.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/device/base/EndDeviceTestSupport.h"
#include "core/common/Json.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/base/ParleyTestSupport.h"

namespace {

using boost::property_tree::ptree;
using devicetest::PlainDevice;

// Besides the codes 0 to -12, this asks for the neighbours -13 and 1 and for the smallest int. The
// smallest int has no positive counterpart, so it also covers a lookup that would negate the code
// first.
TEST(EndDevice, ResultNames) {
    const std::vector<std::pair<int, std::string>> names = {
        {0, "DEVICE_RESULT_OK"},
        {-1, "DEVICE_RESULT_NOT_SUPPORTED"},
        {-2, "DEVICE_RESULT_ERROR_INVALID_LOGIN"},
        {-3, "DEVICE_RESULT_ERROR_TIMEOUT"},
        {-4, "DEVICE_RESULT_ERROR"},
        {-5, "DEVICE_RESULT_DEVICE_LOST"},
        {-6, "DEVICE_RESULT_NOT_IMPLEMENTED"},
        {-7, "DEVICE_RESULT_NOT_VALID_DATA"},
        {-8, "DEVICE_RESULT_NOT_DONE"},
        {-9, "DEVICE_RESULT_PROTOCOL_ERROR"},
        {-10, "DEVICE_RESULT_PORT_ERROR"},
        {-11, "DEVICE_RESULT_INVALID_INPUT"},
        {-12, "DEVICE_RESULT_NOT_FOUND"},
        {-13, "UNKNOWN"},
        {1, "UNKNOWN"},
        {std::numeric_limits<int>::min(), "UNKNOWN"},
    };
    // The streamed value names the failing code, since the line number is the same for the whole
    // table.
    for (const auto& [value, name] : names)
        EXPECT_EQ(name, EndDevice::getResultStr(value)) << value;
}

// The device and status columns must agree with the next test's table: task -2 gives device result
// -3 and status 408, and device result -3 gives 408 there as well. A changed mapping therefore has
// to be changed in both tables.
TEST(EndDevice, TaskResultsMapToDeviceResultsAndStatusCodes) {
    struct Row {
        int task;
        int device;
        int status;
    };
    const std::vector<Row> rows = {
        {0, 0, 200},
        {-1, -4, 500},
        {-2, -3, 408},
        {-3, -5, 503},
        {-4, -9, 500},
        {-5, -8, 500},
        {-6, -1, 501},
        {-7, -10, 500},
        {-8, -6, 501},
        // any other task result
        {5, -4, 500},
        {-9, -4, 500},
        {1, -4, 500},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.device, EndDevice::taskResultToDeviceResult(row.task)) << row.task;
        // The cast makes the expected status an unsigned 64-bit value, so the comparison does not
        // mix signed and unsigned operands.
        EXPECT_EQ(static_cast<uint64_t>(row.status), EndDevice::taskResultToStatusCode(row.task))
            << row.task;
    }
}

// Codes outside 0 to -12 end at 500, and so does 200: it is taken as an unknown device result, not
// passed through as a finished status. Note that -7 gives 400 while -11 gives 500.
TEST(EndDevice, DeviceResultsMapToStatusCodes) {
    const std::vector<std::pair<int, int>> rows = {
        {0, 200},  {-1, 501}, {-2, 401},  {-3, 408},  {-4, 500},  {-5, 503},  {-6, 501}, {-7, 400},
        {-8, 500}, {-9, 500}, {-10, 500}, {-11, 500}, {-12, 500}, {-13, 500}, {1, 500},  {200, 500},
    };
    for (const auto& [result, status] : rows)
        EXPECT_EQ(static_cast<uint64_t>(status), EndDevice::deviceResultToStatusCode(result))
            << result;
}

// Calls the operations through a table of lambdas and compares each return value, then checks that
// the objects passed in were left alone. A new default in EndDevice needs a row here to be
// covered.
TEST(EndDevice, EveryOperationHasItsDefault) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    uint8_t bytes[8] = {};
    ptree tree;
    // A gregorian date built without arguments is not_a_date_time, so the date rows show that the
    // default result does not depend on a valid date.
    boost::gregorian::date date;
    boost::posix_time::time_duration time;
    // A fixed date keeps the test independent of the system clock.
    const boost::posix_time::ptime now(boost::gregorian::date(2026, 1, 2));
    bool flag = false;
    unsigned value = 0;
    std::string text;
    std::ostringstream stream;

    struct Row {
        const char* name;
        // Returning int lets one column hold bools, result codes and sizes. A bool converts to 1
        // or 0, so isValid is expected as true, that is 1, and a false compares as 0.
        std::function<int()> call;
        int expected;
    };
    const int notSupported = DEVICE_RESULT_NOT_SUPPORTED;
    const int notImplemented = DEVICE_RESULT_NOT_IMPLEMENTED;
    // The lambdas capture the locals above by reference and run in the loop below, so those locals
    // must outlive the table. Rows that take the same tree, stream or buffer share one object.
    const std::vector<Row> rows = {
        {"isValid", [&] { return device.isValid(); }, true},
        {"isAlive", [&] { return device.isAlive(); }, false},
        {"isRealDevice", [&] { return device.isRealDevice(); }, true},
        {"getProtocol", [&] { return device.getProtocol(); }, 0},
        {"initLogbook", [&] { return device.initLogbook(); }, true},
        {"loadLogbook", [&] { return device.loadLogbook(text, ltjson::Json()); }, notSupported},
        {"loadLogEntryToStreams", [&] { return device.loadLogEntryToStreams(0, stream, &stream); },
         notSupported},
        {"setFakeSerial", [&] { return device.setFakeSerial("X"); }, false},
        {"getDate", [&] { return device.getDate(date); }, notSupported},
        {"setDate", [&] { return device.setDate(date); }, notSupported},
        {"getTime", [&] { return device.getTime(time); }, notSupported},
        {"setTime", [&] { return device.setTime(time); }, notSupported},
        {"setDateAndTime(date, time)", [&] { return device.setDateAndTime(date, time); },
         notSupported},
        {"setDateAndTime(local, utc)", [&] { return device.setDateAndTime(now, now); },
         notSupported},
        {"login", [&] { return device.login(bytes); }, notSupported},
        {"logout", [&] { return device.logout(); }, notSupported},
        {"readRam", [&] { return device.readRam(0, bytes, 8); }, notSupported},
        {"readFlash", [&] { return device.readFlash(0, bytes, 8); }, notSupported},
        {"readExtFlash", [&] { return device.readExtFlash(0, bytes, 8); }, notSupported},
        {"readEeprom", [&] { return device.readEeprom(0, bytes, 8); }, notSupported},
        {"writeEeprom", [&] { return device.writeEeprom(0, bytes, 8); }, notSupported},
        {"writeExtFlash", [&] { return device.writeExtFlash(0, bytes, 8); }, notSupported},
        {"eraseExtFlash", [&] { return device.eraseExtFlash(0, 8); }, notSupported},
        {"setExtFlash", [&] { return device.setExtFlash(bytes, 8); }, notSupported},
        {"getRamSize", [&] { return device.getRamSize(); }, 0},
        {"getFlashSize", [&] { return device.getFlashSize(); }, 0},
        {"getExtFlashSize", [&] { return device.getExtFlashSize(); }, 0},
        {"getEepromSize", [&] { return device.getEepromSize(); }, 0},
        {"loadSettings", [&] { return device.loadSettings(tree); }, notImplemented},
        {"saveSettings", [&] { return device.saveSettings(tree); }, notImplemented},
        {"loadDevice", [&] { return device.loadDevice(); }, notImplemented},
        {"hasNewLogs", [&] { return device.hasNewLogs(); }, false},
        {"loadMoves", [&] { return device.loadMoves(); }, notImplemented},
        {"loadEventLogs", [&] { return device.loadEventLogs(); }, notImplemented},
        {"loadRndLogs", [&] { return device.loadRndLogs(); }, notImplemented},
        {"loadDiveLogs", [&] { return device.loadDiveLogs(); }, notImplemented},
        {"saveDevice", [&] { return device.saveDevice(); }, notImplemented},
        {"appStatus", [&] { return device.appStatus(flag, value); }, notImplemented},
        {"loadPlans", [&] { return device.loadPlans(tree); }, notImplemented},
        {"savePlans", [&] { return device.savePlans(tree); }, notImplemented},
        {"loadHistory", [&] { return device.loadHistory(tree); }, notImplemented},
        {"resetHistory", [&] { return device.resetHistory(); }, notImplemented},
        {"clearFreeDiveHistory", [&] { return device.clearFreeDiveHistory(); }, notImplemented},
        {"isTimeouted", [&] { return device.isTimeouted(); }, false},
        {"captureDisplay", [&] { return device.captureDisplay(); }, notSupported},
        {"releaseDisplay", [&] { return device.releaseDisplay(); }, notSupported},
        {"setDisplay", [&] { return device.setDisplay(0, 0, 2, 4, bytes); }, notSupported},
        {"reverseDisplay", [&] { return device.reverseDisplay(); }, notSupported},
        {"canMatchDevice", [&] { return device.canMatchDevice(); }, false},
        {"matchDevice", [&] { return device.matchDevice(); }, false},
        {"createMatchTree", [&] { return device.createMatchTree(tree); }, false},
        {"hasOption", [&] { return device.hasOption("firmware"); }, false},
        {"getBatteryLevel", [&] { return device.getBatteryLevel(); }, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(row.expected, row.call()) << row.name;

    // Checked after the loop because several rows were given this tree: a default that stored
    // anything in loadSettings, loadPlans, loadHistory or createMatchTree would show here. The
    // stream below does the same for loadLogEntryToStreams.
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ("", stream.str());
    // Starting from 7 instead of 0 exposes a default that zeroes its outputs before returning
    // false.
    int major = 7, minor = 7, patch = 7;
    EXPECT_FALSE(device.getSoftwareVersion(&major, &minor, &patch));
    EXPECT_FALSE(device.getHardwareVersion(&major, &minor, &patch));
    EXPECT_FALSE(device.getBootstrapVersion(&major, &minor, &patch));
    EXPECT_EQ(7, major);  // nothing written
    EXPECT_EQ(7, minor);
    EXPECT_EQ(7, patch);
    // With no version to report the string is empty, whereas the device info tree prints 0.0.0 for
    // the same device.
    EXPECT_EQ("", device.getSoftwareVersionStr());
    EXPECT_EQ("", device.getHardwareVersionStr());
    EXPECT_EQ(0.0f, device.getProgress());
    EXPECT_EQ("unknown device", device.getFriendlyName());
    EXPECT_EQ(1024u, device.getMaxDataSize());
}

// A model that was set wins over getName(), and an empty model counts as not set, so setting ""
// brings the reported name back.
TEST(EndDevice, ModelFallsBackToTheReportedName) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    // PlainDevice starts as "Q26"; another name proves that the fallback asks getName() and is not
    // a constant.
    device.name = "Q24z";
    EXPECT_EQ("Q24z", device.getModel());
    device.setModel("Kelvor QM");
    EXPECT_EQ("Kelvor QM", device.getModel());
    device.setModel("");
    EXPECT_EQ("Q24z", device.getModel());
}

TEST(EndDevice, OptionsAreFoundByDottedPath) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    // In Boost an empty path names the tree itself, so asking before setOptions shows that a
    // device without options answers false even for that path.
    EXPECT_FALSE(device.hasOption(""));  // no options at all
    ptree options;
    // put creates the missing parent "firmware" with no text of its own, which is why the first
    // row expects it to exist with an empty string.
    options.put("firmware.upload", "true");
    options.put("display", "");
    device.setOptions(options);

    struct Row {
        std::string path;
        bool has;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"firmware", true, ""},
        {"firmware.upload", true, "true"},
        {"display", true, ""},
        {"firmware.bootupdate", false, ""},
        {"Firmware", false, ""},
        {"upload", false, ""},
        {"firmware.upload.x", false, ""},
    };
    // getOption returns "" both for a missing option and for one without text, so "display" and
    // "upload" differ only in hasOption. The misses also show that the lookup is case sensitive,
    // starts at the root and does not go past a leaf.
    for (const Row& row : rows) {
        EXPECT_EQ(row.has, device.hasOption(row.path)) << row.path;
        EXPECT_EQ(row.text, device.getOption(row.path)) << row.path;
    }
}

// An end device whose log entries come from a table.
class LoggingDevice : public PlainDevice {
public:
    using PlainDevice::PlainDevice;
    // Index 0 fails after some output has been written and other indexes succeed, which lets a
    // caller be tested against a read that breaks off midway.
    DeviceResult loadLogEntryToStreams(unsigned index, std::ostream& out,
                                       std::ostream* second) override {
        // loadLogEntry wants the text in one place, so it must pass null for the optional second
        // stream.
        EXPECT_EQ(nullptr, second);
        // Written ahead of the failure on purpose: a caller that copied the stream without looking
        // at the result would hand out "partial".
        out << "partial";
        if (index == 0) return DEVICE_RESULT_ERROR_TIMEOUT;
        out << " entry " << index;
        return DEVICE_RESULT_OK;
    }
};

// The same string goes through all three calls. It must still be "kept" after the unsupported read
// and after the timeout, and the successful read must replace it, not append to it.
TEST(EndDevice, LoadLogEntryReplacesTheTextOnlyOnSuccess) {
    PlainDevice plain(std::make_shared<Parley::ProtocolHost>());
    std::string text = "kept";
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, plain.loadLogEntry(3, text));
    EXPECT_EQ("kept", text);

    LoggingDevice logging(std::make_shared<Parley::ProtocolHost>());
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, logging.loadLogEntry(0, text));
    EXPECT_EQ("kept", text);
    EXPECT_EQ(DEVICE_RESULT_OK, logging.loadLogEntry(2, text));
    EXPECT_EQ("partial entry 2", text);
}

// An end device that reports versions and, like the third-generation watches, a real serial.
class VersionedDevice : public PlainDevice {
public:
    using PlainDevice::PlainDevice;
    // Parts of different lengths show that the version text is plain decimal without padding: 2,
    // 10 and 345 become "2.10.345".
    bool getSoftwareVersion(int* major, int* minor, int* patch) override {
        *major = 2, *minor = 10, *patch = 345;
        return true;
    }
    bool getHardwareVersion(int* major, int* minor, int* patch) override {
        *major = 1, *minor = 0, *patch = 0;
        return true;
    }
    // 65535 is the largest 16-bit value, so a patch number read as signed 16-bit or cut to a byte
    // would not print as "0.9.65535".
    bool getBootstrapVersion(int* major, int* minor, int* patch) override {
        *major = 0, *minor = 9, *patch = 65535;
        return true;
    }

protected:
    // Returning a value here adds the "realserial" key to the device info; PlainDevice keeps the
    // base behaviour and its tree has no such key.
    std::optional<std::string> getRealSerialForInfo() override { return std::string("RS-42"); }
};

// Lists the leaves of a tree as dotted paths, depth first, adding the parent's name to the prefix
// at each level: "software" below "version" becomes "version.software". A ptree keeps insertion
// order, so comparing the result with a list checks the order of the keys as well as their
// presence.
std::vector<std::string> keysOf(const ptree& tree, const std::string& prefix = "") {
    std::vector<std::string> keys;
    for (const auto& child : tree) {
        // empty() on a ptree asks for children, not for text, so a key with an empty value still
        // counts as a leaf.
        if (child.second.empty())
            keys.push_back(prefix + child.first);
        else
            for (const std::string& key : keysOf(child.second, prefix + child.first + "."))
                keys.push_back(key);
    }
    return keys;
}

TEST(EndDevice, DeviceInfoTreeWithoutVersionQueries) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    // Setting the friendly name but no model separates the sources: "name" takes the friendly
    // name, while "model" falls back to getName(), which also fills "realname".
    device.setFriendlyName("Kelvor QM");
    const ptree tree = device.getDeviceInfoTree();

    const std::vector<std::string> order = {
        "name",       "model", "serial", "realname", "version.software", "version.hardware",
        "version.bsl"};
    EXPECT_EQ(order, keysOf(tree));
    EXPECT_EQ("Kelvor QM", tree.get<std::string>("name"));
    EXPECT_EQ("Q26", tree.get<std::string>("model"));
    EXPECT_EQ("SN0001", tree.get<std::string>("serial"));
    EXPECT_EQ("Q26", tree.get<std::string>("realname"));
    // The version queries return false on this device, yet the keys stay in the tree with 0.0.0,
    // so a reader can count on finding them.
    for (const char* key : {"version.software", "version.hardware", "version.bsl"})
        EXPECT_EQ("0.0.0", tree.get<std::string>(key)) << key;
}

// Runs the same device through the JSON and the ptree container, which must give identical
// answers, then checks the overload that returns a tree.
TEST(EndDevice, DeviceInfoTreeInBothContainerKinds) {
    for (const auto type : {Vellum::LogContainer::JSON, Vellum::LogContainer::PTREE}) {
        // Adds the container type to failure messages, since both rounds share the same
        // assertions.
        SCOPED_TRACE(type);
        VersionedDevice device(std::make_shared<Parley::ProtocolHost>());
        device.setModel("Kelvor Q26");
        std::shared_ptr<Vellum::LogContainer> container;
        if (type == Vellum::LogContainer::JSON)
            container = std::make_shared<Vellum::LogContainerJsonImpl>();
        else
            container = std::make_shared<Vellum::LogContainerPtreeImpl>();
        device.getDeviceInfoTree(container);

        // The six are name, model, serial, realserial, realname and version; the three version
        // strings sit below the last one and are read by dotted path.
        EXPECT_EQ(6u, container->size());  // the versions nest under one key
        EXPECT_EQ("unknown device", container->getString("name"));
        EXPECT_EQ("Kelvor Q26", container->getString("model"));
        EXPECT_EQ("SN0001", container->getString("serial"));
        EXPECT_EQ("RS-42", container->getString("realserial"));
        // Setting a model changes "model" but not "realname", which stays at what getName()
        // reports.
        EXPECT_EQ("Q26", container->getString("realname"));
        EXPECT_TRUE(container->hasContainer("version"));
        EXPECT_EQ("2.10.345", container->getString("version.software"));
        EXPECT_EQ("1.0.0", container->getString("version.hardware"));
        EXPECT_EQ("0.9.65535", container->getString("version.bsl"));
    }

    // A new device, because the ones in the loop are gone; here the key order is checked, with
    // "realserial" between "serial" and "realname".
    VersionedDevice device(std::make_shared<Parley::ProtocolHost>());
    const std::vector<std::string> order = {"name",
                                            "model",
                                            "serial",
                                            "realserial",
                                            "realname",
                                            "version.software",
                                            "version.hardware",
                                            "version.bsl"};
    EXPECT_EQ(order, keysOf(device.getDeviceInfoTree()));
    EXPECT_EQ("2.10.345", device.getSoftwareVersionStr());
    EXPECT_EQ("1.0.0", device.getHardwareVersionStr());
}

// Separates the refusals by cause: a host of another kind, or no host at all, gives NOT_SUPPORTED,
// while an NSP host that has no port gives DEVICE_LOST.
TEST(EndDevice, RestartOnlyRunsOnAnNspHost) {
    // CSP and ACW devices have no reset command: nothing may reach their port.
    const std::vector<std::shared_ptr<Parley::ProtocolHost>> others = {
        std::make_shared<Parley::CspHost>(), std::make_shared<Parley::AcwHost>(),
        std::make_shared<Parley::ProtocolHost>()};
    for (const auto& host : others) {
        // A fresh port for each host means that the recorded writes can come only from that host.
        auto port = std::make_shared<parleytest::MemoryPort>();
        host->initForPort(port);
        PlainDevice device(host);
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.restart());
        EXPECT_TRUE(port->writes.empty());
        // Undoes initForPort before the next round replaces the port.
        host->releasePort();
    }
    // Built without a host, so restart must cope with a null host before asking what kind it is.
    PlainDevice hostless;
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, hostless.restart());

    // An NSP host without a port has no protocol layer to send the reset through.
    PlainDevice nsp(std::make_shared<Parley::NspHost>());
    EXPECT_EQ(DEVICE_RESULT_DEVICE_LOST, nsp.restart());
}

// Values outside 0 to 1 are pulled to the nearer end, so 1.5 is stored as 1 and -0.2 as 0. NaN
// needs its own row: every ordered comparison with it is false, so a clamp made of plain
// comparisons could let it through, and it must be stored as 0.
TEST(EndDevice, ProgressIsClampedToDoneAndNothing) {
    PlainDevice device(std::make_shared<Parley::ProtocolHost>());
    const std::vector<std::pair<float, float>> rows = {
        {0.25f, 0.25f},
        {1.5f, 1.0f},
        {-0.2f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
        {1.0f, 1.0f},
    };
    for (const auto& [given, stored] : rows) {
        // The callback is static and finds its device through the first argument, which is why the
        // device's address is passed in.
        EndDevice::progressCB(&device, nullptr, given);
        EXPECT_EQ(stored, device.getProgress()) << given;
    }
    EndDevice::progressCB(nullptr, nullptr, 0.5f);  // no device: nothing to store
    // The last table row stored 1.0, so the 0.5 sent without a device must not have changed it.
    // Keep that row last, or adjust this value.
    EXPECT_EQ(1.0f, device.getProgress());
}

}  // namespace
