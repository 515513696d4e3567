#pragma once

#include "core/common/Json.h"
#include "resources/firmware/DeviceSettings.h"
#include "resources/firmware/FirmwareSequencer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace KDX {

class Server;

namespace LT {
namespace FirmwareSequencer {

// Has the watch act on a command and waits for its "Completed" status event.
class UpdateCommandHandler {
public:
    struct Timing {
        unsigned long subscribeTimeoutMs = 15000;
        unsigned long eventTimeoutMs = 180000;
        // All the events of one command together: a watch that keeps saying it is still
        // working must not hold the update, and the watch with it, for ever.
        unsigned long totalTimeoutMs = 1800000;

        // The event waits shortened by the test time scale; the subscription is a request and
        // keeps its time-out.
        Timing scaled() const;
    };

    static bool waitUpdateEvent(const std::string& commandPath, const std::string& statusPath,
                                const std::string& serial, const Server* server,
                                unsigned long timeoutMs);
};

using Rules = std::shared_ptr<ltjson::Json>;
using Flag = std::shared_ptr<bool>;
using Tick = std::function<void()>;
using BlockProgress = std::function<void(std::uint64_t blocks)>;
using RestoreCallback = std::function<void(std::uint64_t files)>;

class RulesDownloader : public SeqFS {
public:
    // defaultRules may be empty (the restore's rules step keeps the backup's answer).
    RulesDownloader(std::string serial, Rules target, Flag defaultRules, Tick tick);
    std::string name() const override;
    Response step() override;

    // The rules used when the watch has none.
    static const char* builtInRules();

private:
    Rules mTarget;
    Flag mDefaultRules;
    Tick mTick;
};

class SettingsDownloader : public SeqFS {
public:
    SettingsDownloader(std::string serial, std::shared_ptr<DeviceSettings> settings,
                       Flag defaultRules, const Server* server, Rules rules,
                       RestoreCallback restore, BlockProgress progress);
    std::string name() const override;
    Response step() override;

    // The waits of the backup command; the defaults scaled until set.
    void setTiming(const UpdateCommandHandler::Timing& timing);

private:
    std::shared_ptr<DeviceSettings> mSettings;
    Flag mDefaultRules;
    const Server* mServer;
    Rules mRules;
    RestoreCallback mRestore;
    BlockProgress mProgress;
    UpdateCommandHandler::Timing mTiming;
};

class SettingsPreprocessor : public SeqFS {
public:
    SettingsPreprocessor(std::string serial, std::shared_ptr<DeviceSettings> settings,
                         Rules newRules, BlockProgress progress);
    std::string name() const override;
    Response step() override;

    static ltjson::Json findBlockByName(const ltjson::Json& rules, const ltjson::Json& name);

    // The rule blocks the step has looked at so far: a work count. The rules are indexed by
    // name once a step, so each kept block costs one look-up, not a walk of the rules.
    std::uint64_t rulesVisited() const { return mRulesVisited; }

private:
    std::shared_ptr<DeviceSettings> mSettings;
    Rules mNewRules;
    BlockProgress mProgress;
    std::uint64_t mRulesVisited = 0;
};

class SettingsUpdater : public Seq {
public:
    SettingsUpdater(std::shared_ptr<DeviceSettings> settings, BlockProgress progress);
    std::string name() const override;
    Response step() override;

    static bool kbemUpdater(const DeviceSettings::File& oldDescriptor,
                            const DeviceSettings::File& newDescriptor, DeviceSettings::File& file);

private:
    std::shared_ptr<DeviceSettings> mSettings;
    BlockProgress mProgress;
};

class SettingsUploader : public SeqFS {
public:
    SettingsUploader(std::string serial, std::shared_ptr<DeviceSettings> settings,
                     Flag defaultRules, const Server* server, BlockProgress progress);
    std::string name() const override;
    Response step() override;

    // The waits of the restore command; the defaults scaled until set.
    void setTiming(const UpdateCommandHandler::Timing& timing);
    // Between the last file written back and the restore command; 2 s scaled until set.
    void setRestorePause(std::chrono::milliseconds pause);

private:
    std::shared_ptr<DeviceSettings> mSettings;
    Flag mDefaultRules;
    const Server* mServer;
    BlockProgress mProgress;
    UpdateCommandHandler::Timing mTiming;
    std::chrono::milliseconds mRestorePause;
};

}  // namespace FirmwareSequencer
}  // namespace LT
}  // namespace KDX
