// The firmware update of one legacy device, step by step: its tasks are taken by the test,
// which answers them as scripted and lets the device come back after each restart.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/FileHelpers.h"
#include "core/common/FirmwareUpdateResult.h"
#include "kbem/KflDescriptor.h"
#include "legacy/device/base/DeviceTask.h"
#include "legacy/device/base/NspTask.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/ServiceFakes.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/WrenDeviceBase.h"
#include "support/WaitFor.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using namespace std::chrono_literals;
using Vellum::MobileService::ConnectedDevice;

constexpr const char* kSerial = "SIMFW0000000001";

NspExtendedDeviceInfo identity(const std::string& serial, const char* name) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, name, std::strlen(name));
    std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
    info.swVersion = NspVersion(1, 6, 3);
    info.hwVersion = NspVersion(71, 0, 0);
    return info;
}

// A watch driver whose settings and KFL exchanges are scripted and recorded; `Base` is the
// watch class the update tells apart (a plain NSP watch or a third-generation one).
template <class Base>
class ScriptedWatch : public Base {
public:
    ScriptedWatch(const std::string& serial, const char* name, std::vector<std::string> options,
                  std::string family = "Wren")
        : Base(identity(serial, name), nullptr), mFamily(std::move(family)) {
        ptree tree;
        for (const std::string& option : options) tree.put(option, "true");
        this->setOptions(tree);
    }

    std::string getClassName() override { return "ScriptedWatch"; }
    std::string getDeviceFamily() override { return mFamily; }
    bool isAlive() override { return true; }
    using Base::loadSettings;
    using Base::saveSettings;
    DeviceResult loadSettings(ptree& settings) override {
        record("loadSettings");
        if (mLoadResult == DEVICE_RESULT_OK) settings.put("kfl.DeviceSettings.Volume", mVolume);
        if (mPoiList) settings.put_child(kPoiList, *mPoiList);
        if (!mUnkept.empty()) settings.put(KeptBytes::kUnkeptKey, mUnkept);
        for (const auto& part : mKept) settings.push_back(part);
        return mLoadResult;
    }
    DeviceResult saveSettings(const ptree& settings) override {
        std::string call =
            "saveSettings " + settings.get<std::string>("kfl.DeviceSettings.Volume", "-");
        for (const KeptBytes::Part& part : KeptBytes::kParts)
            if (const auto kept = settings.get_optional<std::string>(part.key))
                call += std::string(" ") + part.key + " " + *kept;
        if (const auto list = settings.get_child_optional(kPoiList))
            call += " list of " + std::to_string(list->size());
        record(call);
        return mSaveResult;
    }
    DeviceResult getKflData(const std::string& query, std::string& reply) override {
        record("getKflData " + query);
        const std::string name = query.substr(5, query.size() - 7);
        reply = "<kfl><" + name + ">" + name + " data</" + name + "></kfl>";
        return mKflResult;
    }
    DeviceResult setKflData(const std::string& text) override {
        record("setKflData " + text);
        return mSaveResult;
    }
    void setMaxData(std::uint32_t length) { this->mMaxDataSize = length; }
    void setVersion(NspVersion version) { this->mDeviceInfo.swVersion = version; }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    DeviceResult mLoadResult = DEVICE_RESULT_OK;
    DeviceResult mSaveResult = DEVICE_RESULT_OK;
    DeviceResult mKflResult = DEVICE_RESULT_OK;
    std::string mVolume = "7";
    std::string mUnkept;
    // Parts read as their bytes.
    ptree mKept;
    // A POI list, read beside them.
    std::optional<ptree> mPoiList;
    static constexpr const char* kPoiList = "kfl.WayPoints";

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }
    std::string mFamily;
    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

using Watch = ScriptedWatch<TarnDevice>;
using Moa = ScriptedWatch<MoaDevice>;

// A descriptor set: each descriptor's path and format, ids counted from 1; a descriptor
// without a path is a group of the ids its format lists.
using DescriptorSet = std::vector<std::pair<std::string, std::string>>;

// A third-generation watch with the descriptor set given.
class DescribedMoa : public Moa {
public:
    DescribedMoa(const DescriptorSet& set, NspVersion version,
                 std::vector<std::string> options = {"firmware.bootupdate"})
        : Moa(kSerial, "Moa", std::move(options)),
          mDescriptors(std::make_shared<BKFL::KflDescriptor>()) {
        unsigned char id = 0;
        for (const auto& descriptor : set) {
            const std::string text =
                descriptor.first.empty()
                    ? "<GRP>" + descriptor.second + "\n"
                    : "<PTH>" + descriptor.first + "\n<FRM>" + descriptor.second + "\n";
            std::vector<unsigned char> payload{++id, 0};
            payload.insert(payload.end(), text.begin(), text.end());
            EXPECT_TRUE(mDescriptors->parseDescriptor(payload.data(), payload.size()));
        }
        setVersion(version);
        Vellum::LogLibrary::appInstance()->updateDevice(getDeviceInfoTree());
    }
    std::shared_ptr<BKFL::KflDescriptor> getDescriptors() override { return mDescriptors; }

private:
    std::shared_ptr<BKFL::KflDescriptor> mDescriptors;
};

// A Wren whose modes are in the store of message 11: its settings save writes them.
class StoreWren : public ScriptedWatch<WrenDeviceBase> {
public:
    using ScriptedWatch::ScriptedWatch;
    DeviceResult loadDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    bool savesKeptCustomModes() const override { return true; }
};

// One task as the device saw it, and whether the kept copy was marked for restore then.
struct TaskSeen {
    std::string name;
    std::vector<std::uint8_t> data;
    bool restorePending = false;
};

// The connected device with its tasks taken by the test. A restart command, once it went out
// as often as `restartAfter` says, makes the next driver of `comeBack` appear.
class RigDevice : public ConnectedDevice {
public:
    RigDevice(Vellum::MobileApp::MobileApp* app, Timing timing)
        : ConnectedDevice(app, std::move(timing)) {}

    void script(const std::string& task, std::vector<int> results) {
        std::lock_guard<std::mutex> lock(mMutex);
        mScripts[task] = std::deque<int>(results.begin(), results.end());
    }
    void restartAfter(const std::string& task, unsigned sends) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRestartAfter[task] = sends;
    }
    void comeBack(std::shared_ptr<EndDevice> device) {
        std::lock_guard<std::mutex> lock(mMutex);
        mComeBack.push_back(std::move(device));
    }
    std::vector<TaskSeen> tasks() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTasks;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const TaskSeen& task : tasks()) out.push_back(task.name);
        return out;
    }
    // The restarted driver, taken by the boot poller.
    std::shared_ptr<EndDevice> takeReturning() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::shared_ptr<EndDevice> device = std::move(mReturning);
        mReturning.reset();
        return device;
    }

protected:
    int runUpdateTask(Task::DeviceTask& task) override {
        TaskSeen seen{task.getName(),
                      {},
                      Vellum::LogLibrary::appInstance()->isFirmwareRestorePending(kSerial)};
        if (auto* nsp = dynamic_cast<Task::NspTask*>(&task)) {
            Parley::NspPacket packet;
            nsp->preparePacket(packet);
            seen.data.assign(packet.data, packet.data + std::min<std::uint32_t>(
                                                            packet.dataSize, sizeof packet.data));
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mTasks.push_back(seen);
        int result = Task::TASK_RESULT_OK;
        auto& script = mScripts[seen.name];
        if (!script.empty()) {
            result = script.front();
            script.pop_front();
        }
        const bool restart = seen.name == "NSP::SystemUpdateMode" ||
                             seen.name == "NSP::SystemReset" || seen.name == "NSP::SystemStartApp";
        if (restart && ++mSends[seen.name] == mRestartAfter.emplace(seen.name, 1).first->second &&
            !mComeBack.empty()) {
            mReturning = mComeBack.front();
            mComeBack.pop_front();
            mSends[seen.name] = 0;
        }
        return result;
    }

private:
    std::mutex mMutex;
    std::map<std::string, std::deque<int>> mScripts;
    std::map<std::string, unsigned> mRestartAfter;
    std::map<std::string, unsigned> mSends;
    std::deque<std::shared_ptr<EndDevice>> mComeBack;
    std::shared_ptr<EndDevice> mReturning;
    std::vector<TaskSeen> mTasks;
};

// The service's part in a restart: the driver that comes back is set and the boot test polled.
class BootPoller {
public:
    explicit BootPoller(std::shared_ptr<RigDevice> device) : mDevice(std::move(device)) {
        mThread = std::thread([this] {
            while (!mStop) {
                if (mDevice->waitForDeviceBoot()) {
                    if (auto back = mDevice->takeReturning()) {
                        mDevice->setDevice(back);
                        mDevice->restartBootTimer();
                    }
                    mDevice->isBootReady();
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~BootPoller() {
        mStop = true;
        mThread.join();
    }

private:
    std::shared_ptr<RigDevice> mDevice;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Boots that count at once, short pauses.
ConnectedDevice::Timing fastTiming() {
    ConnectedDevice::Timing timing;
    timing.restartWait = 5s;
    timing.loaderBootDelay = 0ms;
    timing.resetBootDelay = 0ms;
    timing.startAppBootDelay = 0ms;
    timing.uploadRetryPause = 50ms;
    return timing;
}

class LegacyFirmwareUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("legacy-fw-%%%%-%%%%");
        fs::create_directories(root / "library");
        Vellum::LogLibrary::appInstance()->load(root / "library");
        device = std::make_shared<RigDevice>(&app, fastTiming());
        poller = std::make_unique<BootPoller>(device);
    }
    void TearDown() override {
        poller.reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The watch in its application, known to the log library.
    template <class Kind = Watch>
    std::shared_ptr<Kind> application(std::vector<std::string> options = {"firmware.bootupdate"},
                                      const std::string& family = "Wren") {
        auto watch = std::make_shared<Kind>(kSerial, "Wren", std::move(options), family);
        Vellum::LogLibrary::appInstance()->updateDevice(watch->getDeviceInfoTree());
        return watch;
    }
    template <class Kind = Watch>
    std::shared_ptr<Kind> loader(const std::string& family = "Wren") {
        return std::make_shared<Kind>(kSerial, "BSL", std::vector<std::string>{"firmware.upload"},
                                      family);
    }

    // A KFI image: identifier, the rest of a header of `header` bytes, then `body` bytes.
    fs::path image(const std::string& id, std::size_t header, std::size_t body,
                   const std::string& name = "image.kfi") {
        std::string bytes = id;
        bytes.resize(header, 'h');
        for (std::size_t i = 0; i < body; ++i) bytes.push_back(static_cast<char>(i % 251));
        const fs::path path = root / name;
        std::ofstream(path.string(), std::ios::binary) << bytes;
        return path;
    }

    static std::string readFile(const fs::path& file) {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> reports(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& event : app.events())
            if (event.compare(0, prefix.size(), prefix) == 0) out.push_back(event);
        return out;
    }
    std::vector<int> progress() {
        std::vector<int> out;
        for (const std::string& line : reports("progress "))
            out.push_back(std::stoi(line.substr(9)));
        return out;
    }
    // The one end of the update.
    std::string finished() {
        const auto ends = reports("finished ");
        EXPECT_EQ(1u, ends.size());
        return ends.empty() ? "" : ends.back();
    }
    static std::string end(int code, const std::string& text) {
        return "finished " + std::to_string(code) + " " + kSerial + " " + text;
    }
    // Where the end of an update that put the kept copy back, but not whole, says `text` and
    // the file the copy was set aside as, in the library under a name of its own; empty when
    // the end says otherwise.
    fs::path setAside(const std::string& ending, const std::string& text) {
        const std::string head =
            end(8, "Failed to restore settings: " + text + "; the kept copy is in ");
        EXPECT_EQ(0u, ending.rfind(head, 0)) << ending;
        if (ending.rfind(head, 0) != 0) return fs::path();
        const fs::path path = ending.substr(head.size());
        EXPECT_EQ(root / "library", path.parent_path());
        EXPECT_EQ(0u, path.filename().string().rfind(
                          std::string("firmware_device_settings_") + kSerial + "_", 0))
            << path;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        return path;
    }
    // What every copy set aside so far holds; they leave the library with this.
    std::vector<std::string> setAsideCopies() {
        const std::string prefix = std::string("firmware_device_settings_") + kSerial + "_";
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(root / "library"))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                files.push_back(entry.path());
        std::vector<std::string> out;
        for (const fs::path& file : files) {
            std::ifstream in(file.string(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            fs::remove(file);
        }
        return out;
    }
    // An update of `watch` that reads it and keeps its copy, and then ends with code 6: the
    // watch does not go into its loader.
    void updateRefusedItsLoader(const std::shared_ptr<EndDevice>& watch, const fs::path& file) {
        auto refused = std::make_shared<RigDevice>(&app, fastTiming());
        refused->setDevice(watch);
        refused->script("NSP::SystemUpdateMode", {-1, -1, -1});
        {
            BootPoller booting(refused);
            EXPECT_EQ(500, refused->updateFirmware(file.string(), true));
        }
        EXPECT_EQ(0u, reports("finished ").back().rfind("finished 6 ", 0))
            << reports("finished ").back();
    }
    static ptree copyIn(const fs::path& file) {
        ptree document;
        std::ifstream in(file.string());
        if (in) boost::property_tree::read_xml(in, document);
        return document.get_child("firmwareSavedSettings", ptree());
    }

    fs::path root;
    servicetest::RecordingApp app;
    std::shared_ptr<RigDevice> device;
    std::unique_ptr<BootPoller> poller;
};

TEST_F(LegacyFirmwareUpdate, AKfi1ImageGoesThroughTheLoaderInChunksWithSettingsKept) {
    auto watch = application();
    watch->setMaxData(1024);
    auto inLoader = loader();
    inLoader->setMaxData(1024);
    auto back = application();
    back->mVolume = "0";
    device->setDevice(watch);
    device->comeBack(inLoader);
    device->comeBack(back);

    EXPECT_EQ(200, device->updateFirmware(image("KFI1", 32, 1000).string(), true));
    EXPECT_EQ(end(0, ""), finished());
    const auto tasks = device->tasks();
    ASSERT_EQ(6u, tasks.size()) << ::testing::PrintToString(device->names());
    EXPECT_EQ("NSP::SystemUpdateMode", tasks[0].name);
    EXPECT_EQ("Nsp::FirmwareUploadStart", tasks[1].name);
    // The header goes after its length, at data offset 4.
    ASSERT_EQ(40u, tasks[1].data.size());
    EXPECT_EQ(32u, tasks[1].data[4]);
    EXPECT_EQ("KFI1", std::string(tasks[1].data.begin() + 8, tasks[1].data.begin() + 12));
    EXPECT_EQ("Nsp::FirmwareUploadData", tasks[2].name);
    EXPECT_EQ(512u, tasks[2].data.size());
    EXPECT_EQ(488u, tasks[3].data.size());
    EXPECT_EQ(0u, tasks[2].data[0]);
    EXPECT_EQ(static_cast<std::uint8_t>(512 % 251), tasks[3].data[0]);
    EXPECT_EQ("NSP::FirmwareUploadFinished", tasks[4].name);
    EXPECT_EQ("NSP::SystemReset", tasks[5].name);

    const std::vector<int> expected{2, 5, 10, 45, 80, 80, 94, 97, 100};
    EXPECT_EQ(expected, progress());
    // Read from the application before, written to the application that came back.
    EXPECT_EQ(std::vector<std::string>{"loadSettings"}, watch->calls());
    EXPECT_EQ(std::vector<std::string>{"saveSettings 7"}, back->calls());
    EXPECT_TRUE(inLoader->calls().empty());
    ptree stored;
    Vellum::LogLibrary::appInstance()->getFirmwareSettingsData(kSerial, stored);
    EXPECT_EQ("7", stored.get<std::string>("kfl.DeviceSettings.Volume", ""));
}

// Images the update refuses before it asks anything of the device, each with one end.
TEST_F(LegacyFirmwareUpdate, BadImagesEndBeforeTheDeviceIsTouched) {
    struct Case {
        std::string id;
        std::size_t header;
        std::string text;
    };
    const std::vector<Case> cases{
        {"KFI3", 36, "KFI file too short"},
        {"KFX1", 40, "Invalid KFI file"},
        {"KFI", 3, "File too short"},
    };
    auto watch = application();
    device->setDevice(watch);
    int n = 0;
    for (const Case& c : cases) {
        const auto path = image(c.id, c.header, 0, "bad" + std::to_string(++n));
        EXPECT_EQ(500, device->updateFirmware(path.string(), true)) << c.text;
        EXPECT_EQ(end(4, c.text), reports("finished ").back());
    }
    EXPECT_EQ(500, device->updateFirmware((root / "missing.kfi").string(), true));
    EXPECT_EQ(end(4, "File does not exist"), reports("finished ").back());
    EXPECT_EQ(500, device->updateFirmware("", true));
    EXPECT_EQ(end(4, "No firmware update available"), reports("finished ").back());
    EXPECT_EQ(cases.size() + 2, reports("finished ").size());
    EXPECT_TRUE(device->tasks().empty());
    EXPECT_TRUE(watch->calls().empty());
}

// Without any driver the update ends at once as no device connected.
TEST_F(LegacyFirmwareUpdate, WithoutADriverTheAnswerIs404) {
    EXPECT_EQ(404, device->updateFirmware(image("KFI1", 32, 4).string(), true));
    EXPECT_EQ("finished 1  ", finished());
}

// A 36-byte KFI1 image has a 4-byte body; an image that is all header sends no data.
TEST_F(LegacyFirmwareUpdate, ShortBodiesAndEmptyBodies) {
    for (const std::size_t body : {4u, 0u}) {
        auto fresh = std::make_shared<RigDevice>(&app, fastTiming());
        auto inLoader = loader();
        fresh->setDevice(inLoader);
        fresh->comeBack(application());
        BootPoller booting(fresh);
        EXPECT_EQ(200, fresh->updateFirmware(image("KFI1", 32, body).string(), false));
        std::vector<std::string> expected{"Nsp::FirmwareUploadStart"};
        if (body) expected.push_back("Nsp::FirmwareUploadData");
        expected.push_back("NSP::FirmwareUploadFinished");
        expected.push_back("NSP::SystemReset");
        EXPECT_EQ(expected, fresh->names());
        if (body) {
            EXPECT_EQ(4u, fresh->tasks()[1].data.size());
        }
    }
}

TEST_F(LegacyFirmwareUpdate, ADeviceWithoutEitherOptionIsNotUpdated) {
    device->setDevice(application({}));
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), false));
    EXPECT_EQ(end(6, "Device does not support firmware update"), finished());
    EXPECT_TRUE(device->tasks().empty());
}

// Four refused starts cost four pauses before the update gives up.
TEST_F(LegacyFirmwareUpdate, FourRefusedStartsGiveUp) {
    device->setDevice(loader());
    device->script("Nsp::FirmwareUploadStart", {-1, -2, -6, -1});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(500, device->updateFirmware(image("KFI2", 32, 8).string(), false));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * 50ms);
    EXPECT_EQ(end(7, "Giving up"), finished());
    EXPECT_EQ(std::vector<std::string>(4, "Nsp::FirmwareUploadStart"), device->names());
}

TEST_F(LegacyFirmwareUpdate, ARefusedChunkEndsTheUpdateWithItsResult) {
    device->setDevice(loader());
    device->script("Nsp::FirmwareUploadData", {0, -6});
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 2000).string(), false));
    EXPECT_EQ(end(7, "Update failed: TASK_RESULT_NOT_SUPPORTED"), finished());
    EXPECT_EQ(3u, device->tasks().size());
}

// A device that takes no data would never get its body.
TEST_F(LegacyFirmwareUpdate, AMaximumDataLengthOfZeroEndsBeforeAnyChunk) {
    auto inLoader = loader();
    inLoader->setMaxData(0);
    device->setDevice(inLoader);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 10).string(), false));
    EXPECT_EQ(7, std::stoi(finished().substr(9)));
    EXPECT_EQ(std::vector<std::string>{"Nsp::FirmwareUploadStart"}, device->names());
}

// The finish decides the restart: a third-generation watch that acknowledges it starts its
// application after a short boot, anything answering NOT_SUPPORTED is reset with a long one.
TEST_F(LegacyFirmwareUpdate, TheFinishDecidesBetweenApplicationStartAndReset) {
    struct Case {
        int finish;
        std::string restart;
        float delay;
    };
    for (const Case& c :
         {Case{0, "NSP::SystemStartApp", 0.25f}, Case{-6, "NSP::SystemReset", 0.5f}}) {
        ConnectedDevice::Timing timing = fastTiming();
        timing.startAppBootDelay = 250ms;
        timing.resetBootDelay = 500ms;
        auto fresh = std::make_shared<RigDevice>(&app, timing);
        fresh->setDevice(loader<Moa>());
        fresh->comeBack(application<Moa>());
        fresh->script("NSP::FirmwareUploadFinished", {c.finish});
        BootPoller booting(fresh);
        EXPECT_EQ(200, fresh->updateFirmware(image("KFI3", 40, 8).string(), false));
        const auto names = fresh->names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ("Nsp::FirmwareV3UploadData", names.front());
        EXPECT_EQ(c.restart, names.back());
        EXPECT_FLOAT_EQ(c.delay, fresh->getBootDelay());
    }
}

// A dive computer is reset once more after its settings went back.
TEST_F(LegacyFirmwareUpdate, ATamarIsResetAgainAfterTheRestore) {
    auto first = application({"firmware.bootupdate"}, "Tamar");
    auto back = application({"firmware.bootupdate"}, "Tamar");
    device->setDevice(first);
    device->comeBack(loader("Tamar"));
    device->comeBack(back);
    device->comeBack(application({"firmware.bootupdate"}, "Tamar"));
    EXPECT_EQ(200, device->updateFirmware(image("KFI3", 40, 8).string(), true));
    EXPECT_EQ(end(0, ""), finished());
    const auto names = device->names();
    // The dive computer takes the third format with the length-prefixed start.
    EXPECT_EQ("Nsp::FirmwareUploadStart", names[1]);
    EXPECT_EQ(2, std::count(names.begin(), names.end(), "NSP::SystemReset"));
    EXPECT_EQ("NSP::SystemReset", names.back());
    EXPECT_EQ(std::vector<std::string>{"saveSettings 7"}, back->calls());
}

// The loader command counts as sent on an acknowledgement, on a time-out at the second send,
// or on a protocol error at the third; a time-out at the second send never reaches a
// third, so "two time-outs, then a protocol error" cannot happen.
TEST_F(LegacyFirmwareUpdate, TheLoaderCommandIsSentByItsAnswers) {
    struct Case {
        std::vector<int> answers;
        unsigned sends;
        bool updated;
        std::string text;
    };
    const std::vector<Case> cases{
        {{0}, 1, true, ""},
        {{-2, -2}, 2, true, ""},
        // A late acknowledgement counts too.
        {{-2, 0}, 2, true, ""},
        {{-2, -4, -4}, 3, true, ""},
        {{-2, -4, -6},
         3,
         false,
         "Failed to put device into update mode: TASK_RESULT_NOT_SUPPORTED"},
        {{-6, -6, -1}, 3, false, "Failed to put device into update mode: TASK_RESULT_ERROR"},
    };
    for (const Case& c : cases) {
        auto fresh = std::make_shared<RigDevice>(&app, fastTiming());
        fresh->setDevice(application());
        fresh->comeBack(loader());
        fresh->comeBack(application());
        fresh->script("NSP::SystemUpdateMode", c.answers);
        fresh->restartAfter("NSP::SystemUpdateMode", c.sends);
        BootPoller booting(fresh);
        const std::size_t before = reports("finished ").size();
        EXPECT_EQ(c.updated ? 200 : 500,
                  fresh->updateFirmware(image("KFI1", 32, 8).string(), false));
        const auto names = fresh->names();
        EXPECT_EQ(c.sends, static_cast<unsigned>(
                               std::count(names.begin(), names.end(), "NSP::SystemUpdateMode")))
            << ::testing::PrintToString(c.answers);
        ASSERT_EQ(before + 1, reports("finished ").size());
        EXPECT_EQ(c.updated ? end(0, "") : end(6, c.text), reports("finished ").back());
    }
}

// A loader command that went out but brought no restart ends as a time-out.
TEST_F(LegacyFirmwareUpdate, ASentLoaderCommandWithoutARestartTimesOut) {
    ConnectedDevice::Timing timing = fastTiming();
    timing.restartWait = 200ms;
    auto fresh = std::make_shared<RigDevice>(&app, timing);
    fresh->setDevice(application());
    fresh->script("NSP::SystemUpdateMode", {-2, -2});
    EXPECT_EQ(500, fresh->updateFirmware(image("KFI1", 32, 8).string(), false));
    EXPECT_EQ(end(6, "Timeout waiting for device restart"), finished());
    EXPECT_FALSE(fresh->waitForDeviceBoot());
}

// A stop ends whichever wait the update is in at once, with the error that wait ends with, and
// the watch is asked nothing more: the waits for each restart and the pause between upload
// tries, each of which would otherwise last a minute here.
TEST_F(LegacyFirmwareUpdate, AStopEndsEachWaitOfTheUpdateAtOnceWithItsError) {
    using Drivers = std::vector<std::shared_ptr<EndDevice>>;
    struct Case {
        const char* wait;
        // The driver the update starts with, and those that come back at the restarts.
        Drivers drivers;
        std::map<std::string, std::vector<int>> answers;
        bool backupRestore;
        // The last task before the wait, and how often it went out by then.
        std::string last;
        long sent;
        std::string end;
    };
    const std::vector<Case> cases{
        {"loader",
         Drivers{application()},
         {},
         false,
         "NSP::SystemUpdateMode",
         1,
         end(6, "Timeout waiting for device restart")},
        {"upload retry",
         Drivers{loader()},
         {{"Nsp::FirmwareV3UploadData", {-1, -1, -1, -1}}},
         false,
         "Nsp::FirmwareV3UploadData",
         1,
         end(7, "Giving up")},
        {"reset",
         Drivers{loader()},
         {{"NSP::FirmwareUploadFinished", {-6}}},
         false,
         "NSP::SystemReset",
         1,
         end(8, "Waiting for device restart after reset failed")},
        {"application start",
         Drivers{loader<Moa>()},
         {},
         false,
         "NSP::SystemStartApp",
         1,
         end(8, "Waiting for device restart failed")},
        {"reset after the restore",
         Drivers{application({"firmware.bootupdate"}, "Tamar"), loader("Tamar"),
                 application({"firmware.bootupdate"}, "Tamar")},
         {},
         true,
         "NSP::SystemReset",
         2,
         end(8, "Waiting for device restart failed after restoring settings")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        ConnectedDevice::Timing timing = fastTiming();
        timing.restartWait = 1min;
        timing.uploadRetryPause = 1min;
        auto fresh = std::make_shared<RigDevice>(&app, timing);
        fresh->setDevice(c.drivers.front());
        for (std::size_t i = 1; i < c.drivers.size(); ++i) fresh->comeBack(c.drivers[i]);
        for (const auto& answer : c.answers) fresh->script(answer.first, answer.second);
        BootPoller booting(fresh);
        const std::size_t before = reports("finished ").size();
        const std::string file = image("KFI3", 40, 8).string();
        auto update = std::async(std::launch::async,
                                 [&] { return fresh->updateFirmware(file, c.backupRestore); });
        EXPECT_TRUE(testsupport::waitFor([&] {
            const auto names = fresh->names();
            return !names.empty() && names.back() == c.last &&
                   std::count(names.begin(), names.end(), c.last) == c.sent;
        })) << ::testing::PrintToString(fresh->names());
        const std::size_t asked = fresh->tasks().size();
        fresh->stopWaits();
        ASSERT_EQ(std::future_status::ready, update.wait_for(5s));
        EXPECT_EQ(500, update.get());
        ASSERT_EQ(before + 1, reports("finished ").size());
        EXPECT_EQ(c.end, reports("finished ").back());
        EXPECT_EQ(asked, fresh->tasks().size()) << ::testing::PrintToString(fresh->names());
        EXPECT_FALSE(fresh->waitForDeviceBoot());
    }
}

// Settings that cannot be read or kept stop the update before the loader; the copy an earlier
// attempt stored stays.
TEST_F(LegacyFirmwareUpdate, ABackupThatFailsStopsTheUpdateAndKeepsTheStoredCopy) {
    ptree earlier;
    earlier.put("kfl.DeviceSettings.Volume", "3");
    auto watch = application();
    ASSERT_TRUE(Vellum::LogLibrary::appInstance()->setFirmwareSettingsData(kSerial, earlier));

    watch->mLoadResult = DEVICE_RESULT_ERROR_TIMEOUT;
    device->setDevice(watch);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ(end(3, "Failed to backup settings"), reports("finished ").back());

    // A third-generation watch whose KFL node cannot be read.
    auto moa = application<Moa>();
    moa->mKflResult = DEVICE_RESULT_ERROR;
    device->setDevice(moa);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ(end(3, "Failed to backup settings"), reports("finished ").back());

    EXPECT_TRUE(device->tasks().empty());
    ptree stored;
    Vellum::LogLibrary::appInstance()->getFirmwareSettingsData(kSerial, stored);
    EXPECT_EQ("3", stored.get<std::string>("kfl.DeviceSettings.Volume", ""));

    // A store the library refuses: it does not hold this watch.
    auto unknown = std::make_shared<Watch>("SIMFW0000000099", "Wren",
                                           std::vector<std::string>{"firmware.bootupdate"});
    device->setDevice(unknown);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ("finished 3 SIMFW0000000099 Failed to backup settings", reports("finished ").back());
    EXPECT_TRUE(device->tasks().empty());
}

// A part of the watch that could be neither converted nor kept stops the update before the
// loader, with the part named; the stored copy stays.
TEST_F(LegacyFirmwareUpdate, APartThatCannotBeKeptStopsTheUpdate) {
    ptree earlier;
    earlier.put("kfl.DeviceSettings.Volume", "3");
    auto watch = application<Moa>();
    ASSERT_TRUE(Vellum::LogLibrary::appInstance()->setFirmwareSettingsData(kSerial, earlier));
    watch->mUnkept = "points of interest";
    device->setDevice(watch);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ(end(3, "Failed to backup settings: the points of interest cannot be kept"),
              finished());
    EXPECT_TRUE(device->tasks().empty());
    ptree stored;
    Vellum::LogLibrary::appInstance()->getFirmwareSettingsData(kSerial, stored);
    EXPECT_EQ("3", stored.get<std::string>("kfl.DeviceSettings.Volume", ""));
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->isFirmwareRestorePending(kSerial));
}

// Settings the library cannot keep so that they read back as read (nested deeper than a copy
// is read back at) stop the update before the loader, saying so; the stored copy stays.
TEST_F(LegacyFirmwareUpdate, SettingsNoCopyCanHoldStopTheUpdate) {
    ptree earlier;
    earlier.put("kfl.DeviceSettings.Volume", "3");
    auto watch = application();
    ASSERT_TRUE(Vellum::LogLibrary::appInstance()->setFirmwareSettingsData(kSerial, earlier));
    ptree deep;
    ptree* link = &deep;
    for (int i = 0; i < 1200; ++i) link = &link->push_back({"a", ptree()})->second;
    watch->mKept.push_back({"deep", deep});
    device->setDevice(watch);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ(end(3,
                  "Failed to backup settings: the settings read from the device cannot be "
                  "kept"),
              finished());
    EXPECT_TRUE(device->tasks().empty());
    ptree stored;
    Vellum::LogLibrary::appInstance()->getFirmwareSettingsData(kSerial, stored);
    EXPECT_EQ(earlier, stored);
}

// A watch already in its loader has no settings to give: what is stored goes back, and without
// a stored copy the update goes on all the same.
TEST_F(LegacyFirmwareUpdate, AWatchInItsLoaderRestoresTheStoredCopy) {
    for (const bool stored : {true, false}) {
        auto fresh = std::make_shared<RigDevice>(&app, fastTiming());
        application();
        if (stored) {
            ptree earlier;
            earlier.put("kfl.DeviceSettings.Volume", "3");
            ASSERT_TRUE(
                Vellum::LogLibrary::appInstance()->setFirmwareSettingsData(kSerial, earlier));
        } else {
            Vellum::LogLibrary::appInstance()->removeDevice(kSerial);
        }
        auto inLoader = loader();
        auto back = application();
        fresh->setDevice(inLoader);
        fresh->comeBack(back);
        BootPoller booting(fresh);
        EXPECT_EQ(200, fresh->updateFirmware(image("KFI1", 32, 8).string(), true));
        EXPECT_EQ(end(0, ""), reports("finished ").back());
        EXPECT_TRUE(inLoader->calls().empty());
        EXPECT_EQ(stored ? std::vector<std::string>{"saveSettings 3"} : std::vector<std::string>{},
                  back->calls());
    }
}

// A restore that fails ends the update as such.
TEST_F(LegacyFirmwareUpdate, ARefusedRestoreEndsWithCode8) {
    auto back = application();
    back->mSaveResult = DEVICE_RESULT_ERROR;
    device->setDevice(application());
    device->comeBack(loader());
    device->comeBack(back);
    EXPECT_EQ(500, device->updateFirmware(image("KFI1", 32, 8).string(), true));
    EXPECT_EQ(end(8, "Failed to restore settings"), finished());
    EXPECT_EQ(std::vector<std::string>{"saveSettings 7"}, back->calls());
}

// Until a restore of the kept copy succeeds, the next update restores that copy instead of
// reading what the half-restored watch holds; once one succeeded, the watch is read again.
TEST_F(LegacyFirmwareUpdate, AFailedRestoreIsMadeGoodFromTheKeptCopy) {
    const auto run = [&](const std::string& volume, DeviceResult restore) {
        auto watch = application();
        watch->mVolume = volume;
        auto back = application();
        back->mSaveResult = restore;
        device->setDevice(watch);
        device->comeBack(loader());
        device->comeBack(back);
        device->updateFirmware(image("KFI1", 32, 8).string(), true);
        return std::make_pair(watch->calls(), back->calls());
    };
    auto calls = run("7", DEVICE_RESULT_ERROR);
    EXPECT_EQ(end(8, "Failed to restore settings"), reports("finished ").back());
    EXPECT_EQ(std::vector<std::string>{"saveSettings 7"}, calls.second);
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->isFirmwareRestorePending(kSerial));

    // The watch now holds what the failed restore left: it is not read.
    calls = run("0", DEVICE_RESULT_OK);
    EXPECT_EQ(end(0, ""), reports("finished ").back());
    EXPECT_TRUE(calls.first.empty());
    EXPECT_EQ(std::vector<std::string>{"saveSettings 7"}, calls.second);
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->isFirmwareRestorePending(kSerial));

    calls = run("5", DEVICE_RESULT_OK);
    EXPECT_EQ(std::vector<std::string>{"loadSettings"}, calls.first);
    EXPECT_EQ(std::vector<std::string>{"saveSettings 5"}, calls.second);
}

// Without backup and restore no settings are touched and 97 is never reported.
TEST_F(LegacyFirmwareUpdate, WithoutBackupNoSettingsAreTouched) {
    auto watch = application();
    auto back = application();
    device->setDevice(watch);
    device->comeBack(loader());
    device->comeBack(back);
    EXPECT_EQ(200, device->updateFirmware(image("KFI1", 32, 8).string(), false));
    EXPECT_TRUE(watch->calls().empty());
    EXPECT_TRUE(back->calls().empty());
    const std::vector<int> expected{2, 5, 10, 80, 80, 94, 100};
    EXPECT_EQ(expected, progress());
}

// The kept copy is marked for restore only once the watch is in its loader, before the image
// goes: an update that ends before that leaves the mark as it found it. Without a restore
// pending the next update reads the watch, so what a settings write put there meanwhile goes
// back; with one, the kept copy still does.
TEST_F(LegacyFirmwareUpdate, AnUpdateEndingBeforeTheLoaderLeavesTheMarkAsItFoundIt) {
    struct Case {
        const char* label;
        bool pendingBefore;
        std::function<void(RigDevice&)> fault;
        std::chrono::milliseconds restartWait;
    };
    const auto refused = [](RigDevice& rig) { rig.script("NSP::SystemUpdateMode", {-1, -1, -1}); };
    const auto inApplication = [this](RigDevice& rig) { rig.comeBack(application()); };
    const auto silent = [](RigDevice& rig) { rig.script("NSP::SystemUpdateMode", {-2, -2}); };
    const std::vector<Case> cases{
        {"update mode refused", false, refused, 5s},
        {"back in its application", false, inApplication, 5s},
        {"no restart", false, silent, 200ms},
        {"update mode refused with a restore pending", true, refused, 5s},
    };
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectedDevice::Timing timing = fastTiming();
        timing.restartWait = c.restartWait;
        auto first = std::make_shared<RigDevice>(&app, timing);
        first->setDevice(application());
        ptree earlier;
        earlier.put("kfl.DeviceSettings.Volume", "3");
        ASSERT_TRUE(library->setFirmwareSettingsData(kSerial, earlier));
        ASSERT_TRUE(library->setFirmwareRestorePending(kSerial, c.pendingBefore));
        c.fault(*first);
        {
            BootPoller booting(first);
            EXPECT_EQ(500, first->updateFirmware(image("KFI1", 32, 8).string(), true));
        }
        EXPECT_EQ(0u, reports("finished ").back().rfind("finished 6 ", 0))
            << reports("finished ").back();
        EXPECT_EQ(c.pendingBefore, library->isFirmwareRestorePending(kSerial));

        // A settings write, then an update that runs through.
        auto written = application();
        written->mVolume = "9";
        auto back = application();
        auto second = std::make_shared<RigDevice>(&app, fastTiming());
        second->setDevice(written);
        second->comeBack(loader());
        second->comeBack(back);
        {
            BootPoller booting(second);
            EXPECT_EQ(200, second->updateFirmware(image("KFI1", 32, 8).string(), true));
        }
        EXPECT_EQ(
            c.pendingBefore ? std::vector<std::string>{} : std::vector<std::string>{"loadSettings"},
            written->calls());
        EXPECT_EQ(std::vector<std::string>{c.pendingBefore ? "saveSettings 3" : "saveSettings 9"},
                  back->calls());
        EXPECT_FALSE(library->isFirmwareRestorePending(kSerial));
        // Marked in the loader, before the first byte of the image.
        for (const TaskSeen& task : second->tasks()) {
            if (task.name == "NSP::SystemUpdateMode") {
                EXPECT_EQ(c.pendingBefore, task.restorePending);
            }
            if (task.name == "Nsp::FirmwareUploadStart") {
                EXPECT_TRUE(task.restorePending);
            }
        }
    }
}

// Kept bytes go back only onto the firmware they were read under, and through a driver that
// writes them. Otherwise the rest goes back, the update ends naming what did not, the mark is
// cleared so that the next update reads the watch, and the kept copy stays in the library.
TEST_F(LegacyFirmwareUpdate, KeptBytesGoBackOnlyOntoTheFirmwareTheyWereReadUnder) {
    struct Case {
        const char* label;
        NspVersion version;  // of the application that comes back
        bool writer;         // whose driver writes kept custom modes
        bool restored;
    };
    const std::vector<Case> cases{
        {"same firmware", NspVersion(1, 6, 3), true, true},
        {"other firmware", NspVersion(2, 0, 5), true, false},
        {"a driver that does not write them", NspVersion(1, 6, 3), false, false},
    };
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto watch = application<StoreWren>();
        watch->mKept.put(KeptBytes::kCustomModesKey, "0A0B0C");
        auto writer = application<StoreWren>();
        auto other = application();
        writer->setVersion(c.version);
        other->setVersion(c.version);
        auto rig = std::make_shared<RigDevice>(&app, fastTiming());
        rig->setDevice(watch);
        rig->comeBack(loader());
        if (c.writer)
            rig->comeBack(writer);
        else
            rig->comeBack(other);
        {
            BootPoller booting(rig);
            EXPECT_EQ(c.restored ? 200 : 500,
                      rig->updateFirmware(image("KFI1", 32, 8).string(), true));
        }
        fs::path aside;
        std::string asideText;
        if (c.restored) {
            EXPECT_EQ(end(0, ""), reports("finished ").back());
        } else {
            aside = setAside(reports("finished ").back(), "the custom modes were not restored");
            const ptree copy = copyIn(aside);
            EXPECT_EQ("0A0B0C", copy.get<std::string>(KeptBytes::kCustomModesKey, ""));
            EXPECT_EQ("1.6.3", copy.get<std::string>("device.version.software", ""));
            asideText = readFile(aside);
        }
        EXPECT_EQ(std::vector<std::string>{c.restored ? "saveSettings 7 custom_modes_image 0A0B0C"
                                                      : "saveSettings 7"},
                  c.writer ? writer->calls() : other->calls());
        EXPECT_FALSE(library->isFirmwareRestorePending(kSerial));
        ptree kept;
        ASSERT_TRUE(library->getFirmwareSettingsData(kSerial, kept));
        EXPECT_EQ("0A0B0C", kept.get<std::string>(KeptBytes::kCustomModesKey, ""));

        auto next = application();
        auto again = std::make_shared<RigDevice>(&app, fastTiming());
        again->setDevice(next);
        again->comeBack(loader());
        again->comeBack(application());
        {
            BootPoller booting(again);
            EXPECT_EQ(200, again->updateFirmware(image("KFI1", 32, 8).string(), true));
        }
        EXPECT_EQ(std::vector<std::string>{"loadSettings"}, next->calls());
        // The next read replaced the device's copy, never the one set aside.
        if (!aside.empty()) {
            EXPECT_EQ(asideText, readFile(aside));
        }
    }
}

// On a third-generation watch the descriptors of the POI block the kept bytes were read under
// decide, with the groups that list their fields, whatever the version or the rest of the set.
// Where the bytes stay out, the POIs still go back as their list, and the update says so. A
// copy kept before the POI block's descriptors, or the groups listing them, were noted decides
// by what it noted: the whole set, the version, or the block's own descriptors and the version.
TEST_F(LegacyFirmwareUpdate, KeptPoisGoBackOnlyOntoTheirDescriptorSet) {
    const DescriptorSet before{{"kfl.DeviceSettings.Units.Mode", "uint8"},
                               {"kfl+WayPoint.Timestamp", "utf8"},
                               {"kfl.WayPoint.Name", "utf8"},
                               {"kfl.WayPoint.Type", "uint8"}};
    DescriptorSet outside = before;
    outside[0].second = "uint16";
    outside.push_back({"kfl.DeviceHistory.Resets", "uint16"});
    DescriptorSet poiBlock = before;
    poiBlock[3].second = "uint16";
    // A group that lists two POI fields, and the same group renumbered by a descriptor before
    // it; and a group that lists none.
    DescriptorSet grouped = before;
    grouped.push_back({"", "3,4"});
    DescriptorSet regrouped = before;
    regrouped.push_back({"kfl.DeviceHistory.Resets", "uint16"});
    regrouped.push_back({"", "3,4"});
    DescriptorSet otherGroup = grouped;
    otherGroup.push_back({"kfl.DeviceHistory.Resets", "uint16"});
    otherGroup.push_back({"", "1,6"});
    enum class Copy { kRead, kWholeSet, kVersionOnly, kPoiBlockOnly };
    const char* const otherForm =
        "the points of interest were restored from their list, but not as the bytes read";
    const char* const notRestored = "the points of interest were not restored";
    struct Case {
        const char* label;
        Copy copy;
        const DescriptorSet& read;  // of the watch the copy was read from
        const DescriptorSet& set;   // of the application that comes back
        NspVersion version;         // and its version
        int listed;                 // POIs in the list the copy holds; -1 none
        std::string written;        // what the restore writes
        const char* text;           // what the update says of the POIs; null for success
    };
    const std::vector<Case> cases{
        {"same set, other version", Copy::kRead, before, before, NspVersion(2, 0, 5), 1,
         "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"descriptors changed outside the POI block", Copy::kRead, before, outside,
         NspVersion(1, 6, 3), 1, "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"the POI block's descriptors changed", Copy::kRead, before, poiBlock, NspVersion(1, 6, 3),
         1, "saveSettings 7 list of 1", otherForm},
        {"the POI block's descriptors changed, no list", Copy::kRead, before, poiBlock,
         NspVersion(1, 6, 3), -1, "saveSettings 7", notRestored},
        // An empty list would only erase the watch's POIs.
        {"the POI block's descriptors changed, an empty list", Copy::kRead, before, poiBlock,
         NspVersion(1, 6, 3), 0, "saveSettings 7", notRestored},
        {"whole set noted, the same", Copy::kWholeSet, before, before, NspVersion(2, 0, 5), 1,
         "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"whole set noted, changed outside the POI block", Copy::kWholeSet, before, outside,
         NspVersion(1, 6, 3), 1, "saveSettings 7 list of 1", otherForm},
        {"version noted, the same", Copy::kVersionOnly, before, before, NspVersion(1, 6, 3), 1,
         "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"version noted, another", Copy::kVersionOnly, before, before, NspVersion(2, 0, 5), 1,
         "saveSettings 7 list of 1", otherForm},
        {"a group listing POI fields, the same set", Copy::kRead, grouped, grouped,
         NspVersion(2, 0, 5), 1, "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"a group listing POI fields renumbered", Copy::kRead, grouped, regrouped,
         NspVersion(1, 6, 3), 1, "saveSettings 7 list of 1", otherForm},
        {"a group listing POI fields left out", Copy::kRead, grouped, before, NspVersion(1, 6, 3),
         1, "saveSettings 7 list of 1", otherForm},
        {"a group listing no POI field added", Copy::kRead, grouped, otherGroup,
         NspVersion(2, 0, 5), 1, "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"POI block alone noted, the same firmware", Copy::kPoiBlockOnly, grouped, grouped,
         NspVersion(1, 6, 3), 1, "saveSettings 7 pois_image 0102 list of 1", nullptr},
        {"POI block alone noted, other firmware", Copy::kPoiBlockOnly, grouped, grouped,
         NspVersion(2, 0, 5), 1, "saveSettings 7 list of 1", otherForm},
        {"POI block alone noted, a group listing POI fields renumbered", Copy::kPoiBlockOnly,
         grouped, regrouped, NspVersion(2, 0, 5), 1, "saveSettings 7 list of 1", otherForm},
        {"POI block alone noted, its descriptors changed", Copy::kPoiBlockOnly, before, poiBlock,
         NspVersion(1, 6, 3), 1, "saveSettings 7 list of 1", otherForm},
    };
    const auto digest = [](const std::vector<std::string>& descriptors) {
        std::string text;
        for (const std::string& raw : descriptors) text += raw + '\n';
        return Util::calcChecksum(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto watch = std::make_shared<DescribedMoa>(c.read, NspVersion(1, 6, 3));
        watch->mKept.put(KeptBytes::kPoisKey, "0102");
        if (c.listed >= 0) {
            watch->mPoiList = ptree();
            for (int i = 0; i < c.listed; ++i) watch->mPoiList->add("WayPoint.Name", "Spot");
        }
        auto rig = std::make_shared<RigDevice>(&app, fastTiming());
        if (c.copy == Copy::kRead) {
            rig->setDevice(watch);
            rig->comeBack(loader<Moa>());
        } else {
            // A copy as an earlier build kept it, restored by a watch in its loader.
            ptree copy;
            ASSERT_EQ(DEVICE_RESULT_OK, watch->loadSettings(copy));
            copy.put_child("device", watch->getDeviceInfoTree());
            if (c.copy == Copy::kWholeSet)
                copy.put("device.descriptors",
                         digest(watch->getDescriptors()->getRawPathDescriptors()));
            if (c.copy == Copy::kPoiBlockOnly)
                copy.put("device.poi_descriptors", digest(watch->getPoiDescriptors(false)));
            ASSERT_TRUE(library->setFirmwareSettingsData(kSerial, copy));
            rig->setDevice(loader<Moa>());
        }
        auto back = std::make_shared<DescribedMoa>(c.set, c.version);
        rig->comeBack(back);
        {
            BootPoller booting(rig);
            rig->updateFirmware(image("KFI3", 40, 8).string(), true);
        }
        if (c.text) {
            const fs::path aside = setAside(reports("finished ").back(), c.text);
            EXPECT_EQ("0102", copyIn(aside).get<std::string>(KeptBytes::kPoisKey, ""));
        } else {
            EXPECT_EQ(end(0, ""), reports("finished ").back());
        }
        const auto calls = back->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(c.written, calls.front());
        EXPECT_FALSE(library->isFirmwareRestorePending(kSerial));
    }
}

// A restore mark whose copy cannot be read names no copy: the update reads the watch, and until
// the watch is in its loader that read is not marked for restore. An update that ends before
// the loader thus leaves the next one to read the watch, and what changed on it meanwhile goes
// back.
TEST_F(LegacyFirmwareUpdate, AMarkWithoutAReadableCopyDoesNotOutliveTheReadThatReplacesIt) {
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (const bool unparsable : {false, true}) {
        SCOPED_TRACE(unparsable ? "a copy that does not parse" : "no copy");
        library->removeDevice(kSerial);
        auto watch = application();
        if (unparsable) {
            ptree earlier;
            earlier.put("kfl.DeviceSettings.Volume", "3");
            ASSERT_TRUE(library->setFirmwareSettingsData(kSerial, earlier));
            std::ofstream(
                (root / "library" / (std::string("firmware_device_settings_") + kSerial + ".xml"))
                    .string())
                << "<firmwareSavedSettings><kfl>";
            ptree unread;
            ASSERT_FALSE(library->getFirmwareSettingsData(kSerial, unread));
        }
        ASSERT_TRUE(library->setFirmwareRestorePending(kSerial, true));

        updateRefusedItsLoader(watch, image("KFI1", 32, 8));
        EXPECT_EQ(std::vector<std::string>{"loadSettings"}, watch->calls());
        EXPECT_FALSE(library->isFirmwareRestorePending(kSerial));
        // The damaged copy is kept under a name of its own, byte for byte, before the read
        // replaces it; with no copy there is nothing to keep.
        EXPECT_EQ(unparsable ? std::vector<std::string>{"<firmwareSavedSettings><kfl>"}
                             : std::vector<std::string>{},
                  setAsideCopies());

        // A change on the watch, then an update that runs through.
        auto changed = application();
        changed->mVolume = "9";
        auto back = application();
        auto full = std::make_shared<RigDevice>(&app, fastTiming());
        full->setDevice(changed);
        full->comeBack(loader());
        full->comeBack(back);
        {
            BootPoller booting(full);
            EXPECT_EQ(200, full->updateFirmware(image("KFI1", 32, 8).string(), true));
        }
        EXPECT_EQ(std::vector<std::string>{"loadSettings"}, changed->calls());
        EXPECT_EQ(std::vector<std::string>{"saveSettings 9"}, back->calls());
        EXPECT_FALSE(library->isFirmwareRestorePending(kSerial));
    }
}

// On a Moa the copy is the settings and, beside them, the timeline and the history. A mark whose
// copy has one of them unreadable names a copy that may still hold what a half-written watch
// lost: every part of it that is there is set aside, under one name of its own, before the
// watch's fresh read replaces it.
TEST_F(LegacyFirmwareUpdate, AMoasKeptTimelineAndHistoryAreSetAsideWithItsSettings) {
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    const fs::path folder = root / "library";
    const std::string settingsFile = std::string("firmware_device_settings_") + kSerial + ".xml";
    const auto nodeFile = [](const char* node) {
        return std::string("firmware_") + node + "_node_settings_" + kSerial + ".bin";
    };
    enum class Lost { kHistory, kSettings };
    for (const Lost lost : {Lost::kHistory, Lost::kSettings}) {
        SCOPED_TRACE(lost == Lost::kHistory ? "the history lost" : "the settings damaged");
        library->removeDevice(kSerial);
        auto watch = std::make_shared<DescribedMoa>(DescriptorSet{{"kfl.WayPoint.Name", "utf8"}},
                                                    NspVersion(1, 6, 3));
        ptree earlier;
        earlier.put("kfl.DeviceSettings.Volume", "3");
        earlier.put("device.version.software", "1.6.3");
        ASSERT_TRUE(library->setFirmwareSettingsData(kSerial, earlier));
        ASSERT_TRUE(library->setFirmwareSettingsNode(kSerial, "TimelinePart", "kept timeline"));
        ASSERT_TRUE(library->setFirmwareSettingsNode(kSerial, "DeviceHistory", "kept history"));
        std::map<std::string, std::string> expected{{settingsFile, readFile(folder / settingsFile)},
                                                    {nodeFile("TimelinePart"), "kept timeline"},
                                                    {nodeFile("DeviceHistory"), "kept history"}};
        if (lost == Lost::kHistory) {
            fs::remove(folder / nodeFile("DeviceHistory"));
            expected.erase(nodeFile("DeviceHistory"));
        } else {
            std::ofstream((folder / settingsFile).string()) << "<firmwareSavedSettings><kfl>";
            expected[settingsFile] = "<firmwareSavedSettings><kfl>";
        }
        ASSERT_TRUE(library->setFirmwareRestorePending(kSerial, true));

        updateRefusedItsLoader(watch, image("KFI3", 40, 8));

        // Each part there was is set aside byte for byte, all under the one name (the version
        // the copy names, if it can be read, and the time).
        std::map<std::string, std::string> aside;
        std::set<std::string> stamps;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            for (const auto& part : expected) {
                const fs::path kept(part.first);
                const std::string head = kept.stem().string() + "_";
                if (name.rfind(head, 0) != 0 || entry.path().extension() != kept.extension())
                    continue;
                aside[part.first] = readFile(entry.path());
                stamps.insert(entry.path().stem().string().substr(head.size()));
                fs::remove(entry.path());
            }
        }
        EXPECT_EQ(expected, aside);
        EXPECT_EQ(1u, stamps.size());
        // The fresh read is the device's copy now.
        std::string timeline;
        ASSERT_TRUE(library->getFirmwareSettingsNode(kSerial, "TimelinePart", timeline));
        EXPECT_EQ("<kfl><TimelinePart>TimelinePart data</TimelinePart></kfl>", timeline);
        ptree fresh;
        ASSERT_TRUE(library->getFirmwareSettingsData(kSerial, fresh));
        EXPECT_EQ("7", fresh.get<std::string>("kfl.DeviceSettings.Volume", ""));
    }
}

}  // namespace
