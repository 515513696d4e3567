#pragma once

// Watch drivers for the sport-mode tests. They keep the sport-mode document, the apps and the
// checksums of the CustomModes and Apps areas in memory (WatchMemory, shared with the test),
// report checksums for what they write and count reads and writes. One class with binary areas
// (a MoaDevice) and one without (a TarnDevice); the model comes from the identity or the
// catalogue row, so one driver serves every row of the model limits (Egret, Wren, Moa, Grebe,
// a model without a row). They are made either on no link at all, for the node's own tests, or
// by the device factory for a simulated watch found through a network row.

#include "core/common/Json.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/service/DeviceServiceBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace sportmodetest {

using ltjson::Json;

// A sport-mode document of the given modes and groups.
inline Json document(Json::array modes, Json::array groups) {
    return Json::object{{"CustomModes", std::move(modes)}, {"CustomModeGroups", std::move(groups)}};
}

// What the watch holds, as the drivers see it. Every member is read and written under the
// mutex; the helpers take it.
struct WatchMemory {
    mutable std::mutex mutex;
    Json document = sportmodetest::document({}, {});
    Json apps = Json::array{};
    // Each write and each change on the watch moves the checksums on.
    unsigned version = 1;
    std::string appsChecksum = "A1";
    bool utf8 = true;

    // Failures to give instead of doing the work.
    int readResult = DEVICE_RESULT_OK;
    int writeResult = DEVICE_RESULT_OK;
    int checksumResult = DEVICE_RESULT_OK;
    int appsResult = DEVICE_RESULT_OK;
    // A write the watch takes but reports no checksum for.
    bool writeWithoutChecksums = false;
    // How long a document read takes, so that two edits of one watch can overlap.
    std::chrono::milliseconds readPause{0};

    // The last document a write gave the driver, members the service keeps for itself
    // included; `document` holds what a watch keeps of it.
    Json received;

    unsigned documentReads = 0;
    unsigned documentWrites = 0;
    unsigned checksumReads = 0;
    unsigned appsReads = 0;

    std::string customModesChecksum() const { return "CM" + std::to_string(version); }

    // The watch's document changed behind the service's back (on the watch itself).
    void changeOnWatch(const Json& changed) {
        std::lock_guard<std::mutex> lock(mutex);
        document = changed;
        ++version;
    }
    Json held() const {
        std::lock_guard<std::mutex> lock(mutex);
        return document;
    }
    Json lastReceived() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    struct Counts {
        unsigned documentReads, documentWrites, checksumReads, appsReads;
        bool operator==(const Counts& other) const {
            return documentReads == other.documentReads && documentWrites == other.documentWrites &&
                   checksumReads == other.checksumReads && appsReads == other.appsReads;
        }
    };
    Counts counts() const {
        std::lock_guard<std::mutex> lock(mutex);
        return {documentReads, documentWrites, checksumReads, appsReads};
    }
    template <typename F>
    void set(F&& change) {
        std::lock_guard<std::mutex> lock(mutex);
        change(*this);
    }
};

// What a watch keeps of a document written: the modes' places as read are the service's own and
// reach no store.
inline Json heldOf(const Json& written) {
    if (written.type() != Json::OBJECT) return written;
    Json::object document = written.object_items();
    for (auto& member : document) {
        if (member.first != "CustomModes" || member.second.type() != Json::ARRAY) continue;
        Json::array modes;
        for (const Json& mode : member.second.array_items()) {
            if (mode.type() != Json::OBJECT) {
                modes.push_back(mode);
                continue;
            }
            Json::object kept;
            for (const auto& field : mode.object_items())
                if (field.first != Vellum::CustomModesAreaConverter::kPlaceAsReadKey)
                    kept.push_back(field);
            modes.emplace_back(std::move(kept));
        }
        member.second = Json(std::move(modes));
    }
    return Json(std::move(document));
}

// The sport-mode calls of a driver over a WatchMemory; Base is TarnDevice or MoaDevice.
template <typename Base>
class MemoryWatch : public Base {
public:
    // On no link: the identity's name is the model.
    MemoryWatch(std::string className, std::shared_ptr<WatchMemory> memory,
                const NspExtendedDeviceInfo& info)
        : Base(info, nullptr), mClassName(std::move(className)), mMemory(std::move(memory)) {}
    // Through the device factory on a found link.
    MemoryWatch(std::string className, std::shared_ptr<WatchMemory> memory,
                std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
        : Base(std::move(host), cache),
          mClassName(std::move(className)),
          mMemory(std::move(memory)) {}

    std::string getClassName() override { return mClassName; }
    bool supportsUtf8Encoding() override {
        std::lock_guard<std::mutex> lock(mMemory->mutex);
        return mMemory->utf8;
    }

    DeviceResult loadCustomModes(ltjson::Json& modes) override {
        std::chrono::milliseconds pause;
        {
            std::lock_guard<std::mutex> lock(mMemory->mutex);
            ++mMemory->documentReads;
            if (mMemory->readResult != DEVICE_RESULT_OK) {
                return static_cast<DeviceResult>(mMemory->readResult);
            }
            modes = mMemory->document;
            pause = mMemory->readPause;
        }
        std::this_thread::sleep_for(pause);
        return DEVICE_RESULT_OK;
    }

    DeviceResult saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                 std::string& appsChecksum) override {
        std::lock_guard<std::mutex> lock(mMemory->mutex);
        ++mMemory->documentWrites;
        if (mMemory->writeResult != DEVICE_RESULT_OK) {
            return static_cast<DeviceResult>(mMemory->writeResult);
        }
        mMemory->received = modes;
        mMemory->document = heldOf(modes);
        ++mMemory->version;
        if (!mMemory->writeWithoutChecksums) {
            modesChecksum = mMemory->customModesChecksum();
            appsChecksum = mMemory->appsChecksum;
        }
        return DEVICE_RESULT_OK;
    }

    DeviceResult loadApps(ltjson::Json& apps, bool) override {
        std::lock_guard<std::mutex> lock(mMemory->mutex);
        ++mMemory->appsReads;
        if (mMemory->appsResult != DEVICE_RESULT_OK) {
            return static_cast<DeviceResult>(mMemory->appsResult);
        }
        apps = mMemory->apps;
        return DEVICE_RESULT_OK;
    }

protected:
    const std::string mClassName;
    const std::shared_ptr<WatchMemory> mMemory;
};

// A watch without binary areas: every read goes to the watch.
class AreaLessWatch : public MemoryWatch<TarnDevice> {
public:
    using MemoryWatch<TarnDevice>::MemoryWatch;
};

// A watch with CustomModes and Apps binary areas, whose checksums tell whether the watch still
// holds what was read or written.
class AreaWatch : public MemoryWatch<MoaDevice> {
public:
    using MemoryWatch<MoaDevice>::MemoryWatch;

    DeviceResult getBinAreaChecksum(const std::string& name, bool, std::string& checksum) override {
        std::lock_guard<std::mutex> lock(mMemory->mutex);
        ++mMemory->checksumReads;
        if (mMemory->checksumResult != DEVICE_RESULT_OK) {
            return static_cast<DeviceResult>(mMemory->checksumResult);
        }
        if (name == "CustomModes") {
            checksum = mMemory->customModesChecksum();
        } else if (name == "Apps") {
            checksum = mMemory->appsChecksum;
        } else {
            return DEVICE_RESULT_NOT_FOUND;
        }
        return DEVICE_RESULT_OK;
    }
};

// An identity record of a watch of that model name and serial.
inline NspExtendedDeviceInfo watchInfo(const std::string& model, const std::string& serial) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, model.data(), std::min(model.size(), sizeof info.name - 1));
    std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
    info.swVersion = NspVersion(1, 6, 3);
    info.hwVersion = NspVersion(71, 0, 0);
    info.maxDataSize = 1024;
    return info;
}

// The device factory's creator of a driver class over one memory.
template <typename Watch>
DeviceFactory::Creator creator(const std::string& className, std::shared_ptr<WatchMemory> memory) {
    return [className, memory](const std::shared_ptr<Parley::ProtocolHost>& host,
                               DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
        auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
        if (!nsp) return nullptr;
        return std::make_unique<Watch>(className, memory, nsp, cache);
    };
}

// A device service over watches on no link, by serial.
class MemoryService : public Vellum::DeviceServiceBase {
public:
    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mDevices.find(serial);
        return found != mDevices.end() ? found->second : nullptr;
    }

    // A watch of that model with or without binary areas; its memory is returned.
    std::shared_ptr<WatchMemory> add(const std::string& serial, const std::string& model,
                                     bool binaryAreas) {
        auto memory = std::make_shared<WatchMemory>();
        std::shared_ptr<EndDevice> device;
        if (binaryAreas) {
            device = std::make_shared<AreaWatch>("AreaWatch", memory, watchInfo(model, serial));
        } else {
            device =
                std::make_shared<AreaLessWatch>("AreaLessWatch", memory, watchInfo(model, serial));
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mDevices[serial] = device;
        return memory;
    }
    void remove(const std::string& serial) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevices.erase(serial);
    }

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::shared_ptr<EndDevice>> mDevices;
};

// "Now" as the tests set it.
class TestClock {
public:
    explicit TestClock(std::uint32_t seconds = 1700000000) : mSeconds(seconds) {}
    void set(std::uint32_t seconds) { mSeconds = seconds; }
    std::uint32_t now() const { return mSeconds; }
    // A clock for the node that reads this one; it must outlive the node.
    std::function<std::uint32_t()> clock() const {
        return [this] { return mSeconds.load(); };
    }

private:
    std::atomic<std::uint32_t> mSeconds;
};

}  // namespace sportmodetest
