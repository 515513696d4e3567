/*
 * Carries the settings files of a watch across a firmware update in steps that share one
 * DeviceSettings object. The rules are fetched first, then the files they name are read into
 * blocks. The new rules give each block its target directory and new descriptor, the files are
 * re-encoded from the old descriptor to the new one, and the result is written back. Each step
 * relies on what the one before left in the shared objects. Trouble with a block or file is mostly
 * marked on it rather than returned, so the others still go through.
 */
#include "resources/firmware/SettingsSteps.h"

#include "core/common/DebugLog.h"
#include "core/kdx/EventCollector.h"
#include "core/kdx/TestTimeScale.h"
#include "kbem/KbemException.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/SyncClient.h"
#include "resources/devices/DeviceWorker.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace KDX {
namespace LT {
namespace FirmwareSequencer {
namespace {

#define SETTINGS_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

const char* const kRulesFile = "settings/BackupRules.json";
// Has to be a number for the rules to be taken at all; the steps that use the rules then go on
// only when it is 1.
const char* const kVersionKey = "BackupFileVersion";
const char* const kBackupCommand = "Settings/Device/Backup/Command";
const char* const kBackupStatus = "Settings/Device/Backup/Status";
const char* const kRestoreCommand = "Settings/Device/Restore/Command";
const char* const kRestoreStatus = "Settings/Device/Restore/Status";
// These limits cover only the request that sends the command. How long the watch may then work is
// set by the event and total time-outs of UpdateCommandHandler::Timing.
constexpr unsigned long kBackupCommandTimeoutMs = 20000;
constexpr unsigned long kRestoreCommandTimeoutMs = 60000;
// Used when a caller passes 0 as the time-out.
constexpr unsigned long kDefaultCommandTimeoutMs = 5000;
constexpr unsigned long kWriteTimeoutMs = 10000;
constexpr std::chrono::milliseconds kRestorePause{2000};
const char* const kStopped = "The service stops";
// The smallest message that holds data: the 8-byte header and at least one byte after it.
constexpr std::size_t kMinimumMessage = 9;

// The watch's status values: still working, completed; every other value is a failure.
constexpr std::int64_t kWorking = 1;
// A value of 0 or 1 keeps the wait going and 2 ends it well; 3, a negative number or a body that
// is no number ends it as a failure.
constexpr std::int64_t kCompleted = 2;

using StatusCollector = EventCollector<JsonBody, Status>;

// Replaces only the first placeholder and does not look at the inserted value again, so a percent
// sign in a path does no harm. A pattern without a placeholder comes back unchanged. Callers log
// the result as an argument of "%s" for the same reason, not as a format string.
std::string format(const char* pattern, const std::string& value) {
    std::string text(pattern);
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The command sent and its "Completed" event received; otherwise false with the reason, as
// logged, in failure. The stop of the worker's jobs ends the wait for the events.
bool commandWatch(const std::string& commandPath, const std::string& statusPath,
                  const std::string& serial, const Server* server, unsigned long timeoutMs,
                  const UpdateCommandHandler::Timing& timing, DeviceWorker* worker,
                  std::string& failure) {
    SETTINGS_LOG(LOG_LEVEL_DEBUG, "Starting backup-restore EventCollector registration");
    // Held by pointer because the constructor may throw inside the try, while the object has to
    // live on after it. The subscription comes before the command, as a quick watch could
    // otherwise complete before anyone listens.
    std::unique_ptr<StatusCollector> collector;
    try {
        collector = std::make_unique<StatusCollector>(server, serial + "/" + statusPath, OK,
                                                      timing.subscribeTimeoutMs);
    } catch (const std::runtime_error& error) {
        failure = format(
            "FirmwareSequencer::UpdateCommandHandler: Failed to construct event collector: %s",
            error.what());
        SETTINGS_LOG(LOG_LEVEL_ERROR, "%s", failure.c_str());
        return false;
    }
    // Declared after the collector and therefore destroyed before it, which matters because the
    // callback uses the collector through a reference. Without a worker there is no hook, and only
    // the time-outs end the wait.
    const DeviceWorker::StopHook stopHook =
        worker != nullptr ? worker->onStop([&collector] { collector->interrupt(); }) : nullptr;

    const std::string devicePath = "/net/" + serial + "/" + commandPath;
    SyncClient client(serial);
    // A status resource may answer a new subscription with the end of the last command: what
    // came before this command is not its answer.
    collector->discard();
    // The answer to the request says only that the watch took the command; its completion is told
    // by the events.
    const Status answered =
        client.put(devicePath, std::string(), timeoutMs == 0 ? kDefaultCommandTimeoutMs : timeoutMs)
            .status();
    if (answered != OK) {
        failure = format("Failed to command watch (%s)", devicePath);
        SETTINGS_LOG(LOG_LEVEL_ERROR, "%s", failure.c_str());
        return false;
    }

    // Maps a status value to what the loop below understands: ACCEPTED to wait on, OK for done,
    // SERVICE_UNAVAILABLE for failure. It writes the failure text itself because the code the
    // watch sent is known only here.
    const auto classify = [&failure](const StatusCollector::Result& event) {
        const ltjson::Json& value = event.mBody["Body"];
        const std::int64_t code =
            value.type() == ltjson::Json::NUMBER ? value.int_value() : std::int64_t{-1};
        if (code >= 0 && code <= kWorking) return ACCEPTED;
        if (code == kCompleted) return OK;
        SETTINGS_LOG(LOG_LEVEL_ERROR,
                     "FirmwareSequencer::UpdateCommandHandler: Event handling failed with code %d",
                     static_cast<int>(code));
        failure = "FirmwareSequencer::UpdateCommandHandler: Event handling failed with code " +
                  std::to_string(code);
        return SERVICE_UNAVAILABLE;
    };
    using Clock = std::chrono::steady_clock;
    // Limits the whole wait, so a watch that keeps sending "working" cannot hold the caller for
    // ever although each event comes in time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing.totalTimeoutMs);
    Status result = ACCEPTED;
    while (result == ACCEPTED) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Out of time counts as silence.
        if (left <= 0) {
            result = Status{};
            break;
        }
        // Waits for the shorter of the two limits: with an event time-out of 30000 ms and 12000 ms
        // left, it waits 12000. The remaining time is known to be positive here, since a negative
        // number cast to unsigned would become a huge wait.
        result = collector->collect(
            classify,
            std::min<std::uint64_t>(timing.eventTimeoutMs, static_cast<std::uint64_t>(left)));
    }

    // Tested before the interruption, so a completion that was received still counts when the stop
    // comes at the same moment.
    if (result == OK) {
        SETTINGS_LOG(LOG_LEVEL_INFO, "Watch ready (%s)", commandPath.c_str());
        failure.clear();
        return true;
    }
    if (collector->interrupted()) {
        failure = kStopped;
        SETTINGS_LOG(LOG_LEVEL_ERROR, "Waiting for \"Completed\" event from watch: %s", kStopped);
        return false;
    }
    const int code = static_cast<int>(result);
    SETTINGS_LOG(LOG_LEVEL_ERROR, "Failed to receive \"Completed\" event from watch, code %d",
                 code);
    // A failure event has told its own code; silence is told here.
    if (result != SERVICE_UNAVAILABLE) {
        failure = "Failed to receive \"Completed\" event from watch, code " + std::to_string(code);
    }
    return false;
}

// A pause that the stop of the worker's jobs cuts short: false when it did.
bool pause(DeviceWorker* worker, std::chrono::milliseconds time) {
    // Without a worker nothing can cut the pause short, so the thread sleeps for the full time and
    // the result is true.
    if (worker != nullptr) return worker->pause(time);
    std::this_thread::sleep_for(time);
    return true;
}

Response failed(const std::string& text) { return Response(INTERNAL_SERVER_ERROR, {}, {}, text); }

Response ok() { return Response(OK, {}, {}, {}); }

long rulesVersion(const ltjson::Json& rules) {
    return static_cast<long>(rules[kVersionKey].int_value());
}

}  // namespace

// ---- UpdateCommandHandler ----------------------------------------------------------------

UpdateCommandHandler::Timing UpdateCommandHandler::Timing::scaled() const {
    // Copies this object first, so the subscription time-out is kept as it is and only the two
    // event waits are scaled.
    Timing timing = *this;
    timing.eventTimeoutMs =
        static_cast<unsigned long>(scaledWait(std::chrono::milliseconds(eventTimeoutMs)).count());
    timing.totalTimeoutMs =
        static_cast<unsigned long>(scaledWait(std::chrono::milliseconds(totalTimeoutMs)).count());
    return timing;
}

// The variant without a worker: a stop of the service does not end this wait. The reason of a
// failure has been logged by commandWatch and is dropped here, so the caller learns only whether
// the command completed. The time-out it passes limits the request, not the wait for the events.
bool UpdateCommandHandler::waitUpdateEvent(const std::string& commandPath,
                                           const std::string& statusPath, const std::string& serial,
                                           const Server* server, unsigned long timeoutMs) {
    std::string failure;
    return commandWatch(commandPath, statusPath, serial, server, timeoutMs, Timing().scaled(),
                        nullptr, failure);
}

// ---- RulesDownloader ---------------------------------------------------------------------

RulesDownloader::RulesDownloader(std::string serial, Rules target, Flag defaultRules, Tick tick)
    : SeqFS(std::move(serial)),
      mTarget(std::move(target)),
      mDefaultRules(std::move(defaultRules)),
      mTick(std::move(tick)) {}

std::string RulesDownloader::name() const { return "Rules Downloader"; }

// The first pattern reaches the file listing as (?!descript\.kbm$).* and matches each name except
// descript.kbm, because the descriptor is read separately through KbemDescriptorFile. Backslashes
// are doubled for JSON only, as a raw string does not consume them. A pattern that ends in a
// closing parenthesis directly before its quote would end this raw string early and needs another
// delimiter.
const char* RulesDownloader::builtInRules() {
    // Kept as the watches' own rules files are laid out; only the parsed document matters.
    return R"({
    "BackupFileVersion": 1,
    "BackupBlocks": [
        {
            "Name": "ActivityDailyLogs",
            "Directory": "activitytimeline",
            "Recursive": false,
            "Files": [ "(?!descript\\.kbm$).*" ],
            "AllowMissingDescriptor": true,
            "KbemDescriptorFile": "activitytimeline/descript.kbm"
        },
        {
            "Name": "FallbackBLE",
            "Directory": "settings/ble",
            "Recursive": false,
            "Files": [ ".*" ]
        },
        {
            "Name": "SGEE",
            "Directory": "sgee",
            "Recursive": false,
            "Files": [ ".*" ]
        },
        {
            "Name": "FallbackSettings",
            "Directory": "settings",
            "Recursive": false,
            "Files": [ "ui\\.txt", "personal", "general", "time" ]
        }
    ]
})";
}

// Leaves two results for the later steps: the parsed rules, and the flag that says whether they
// are the built-in ones. The flag decides later whether the watch is sent the backup and restore
// commands.
Response RulesDownloader::step() {
    if (mTick) mTick();
    std::string text;
    // A status other than OK counts as a watch without a rules file, whatever the reason.
    const bool fromWatch = mFilesystem->readTextFile(mSerial, kRulesFile, text) == OK;
    if (fromWatch) {
        if (mDefaultRules) *mDefaultRules = false;
    } else {
        SETTINGS_LOG(LOG_LEVEL_INFO, "Could not find BackupRules.json, using default one");
        text = builtInRules();
        if (mDefaultRules) *mDefaultRules = true;
    }
    if (mTick) mTick();

    std::string error;
    const ltjson::Json rules = ltjson::Json::parse(text, error);
    std::string failure;
    // The text "null" parses without an error, so the type is tested as well.
    if (error.empty() && rules.type() != ltjson::Json::NUL) {
        if (rules[kVersionKey].type() == ltjson::Json::NUMBER) {
            // Stored only after the checks. When they fail the target stays as it was, and a step
            // that finds no rules in it does nothing.
            if (mTarget) *mTarget = rules;
            return ok();
        }
        failure = format("Invalid/missing %s format", kVersionKey);
        SETTINGS_LOG(LOG_LEVEL_ERROR, "%s", failure.c_str());
    } else {
        failure = std::string("Invalid format in ") + kRulesFile + ": " + error;
        SETTINGS_LOG(LOG_LEVEL_ERROR, "%s", failure.c_str());
        SETTINGS_LOG(LOG_LEVEL_DEBUG, "BackupRules.json: %s", text.c_str());
    }
    // Rules the watch gives but nobody can follow leave its files unprotected: the update
    // must not go on as if there were nothing to keep.
    return fromWatch ? failed(failure) : ok();
}

// ---- SettingsDownloader ------------------------------------------------------------------

SettingsDownloader::SettingsDownloader(std::string serial, std::shared_ptr<DeviceSettings> settings,
                                       Flag defaultRules, const Server* server, Rules rules,
                                       RestoreCallback restore, BlockProgress progress)
    : SeqFS(std::move(serial)),
      mSettings(std::move(settings)),
      mDefaultRules(std::move(defaultRules)),
      mServer(server),
      mRules(std::move(rules)),
      mRestore(std::move(restore)),
      mProgress(std::move(progress)),
      mTiming(UpdateCommandHandler::Timing().scaled()) {}

std::string SettingsDownloader::name() const { return "Settings Downloader"; }

// Takes the values as given; the test time scale was applied only to the timing set by the
// constructor.
void SettingsDownloader::setTiming(const UpdateCommandHandler::Timing& timing) { mTiming = timing; }

// Fills the shared settings with one block for each usable rule block. Rules that are missing or
// unusable lead to a smaller backup and a good answer. The step fails only when the watch does not
// complete the backup command or a file it listed cannot be read.
Response SettingsDownloader::step() {
    if (!mRules || mRules->type() == ltjson::Json::NUL) {
        SETTINGS_LOG(LOG_LEVEL_INFO, "Missing backup rules");
        return ok();
    }
    // Only a watch that gave its own rules is commanded, and its files are read after it has
    // reported completion. With the built-in rules the files are read as they lie on the watch.
    if (mDefaultRules && !*mDefaultRules) {
        std::string failure;
        if (!commandWatch(kBackupCommand, kBackupStatus, mSerial, mServer, kBackupCommandTimeoutMs,
                          mTiming, mStopWorker, failure)) {
            return failed(failure);
        }
    }
    const ltjson::Json rules = *mRules;
    const long version = rulesVersion(rules);
    if (version != 1) {
        SETTINGS_LOG(LOG_LEVEL_ERROR, "Not supported BackupRules version: %ld", version);
        return ok();
    }
    if (!mSettings) return ok();

    // Refers into the local copy of the rules, which has to stay alive for the whole loop.
    const auto& elements = rules["BackupBlocks"].array_items();
    std::uint64_t count = 0;
    for (const ltjson::Json& element : elements) {
        // Called before the block is checked, so skipped blocks count too: four rule blocks give
        // four calls, each with 4 as the total.
        if (mProgress) mProgress(elements.size());
        // Names the first required field of the wrong type, or gives null when all four are
        // usable. One bad block is left out and the rest are still backed up.
        const char* invalid = element["Name"].type() != ltjson::Json::STRING        ? "Name"
                              : element["Directory"].type() != ltjson::Json::STRING ? "Directory"
                              : element["Recursive"].type() != ltjson::Json::BOOL   ? "Recursive"
                              : element["Files"].type() != ltjson::Json::ARRAY      ? "Files"
                                                                                    : nullptr;
        if (invalid != nullptr) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "Invalid/missing %s", invalid);
            continue;
        }
        const std::string& name = element["Name"].string_value();
        // Optional: a block is left out only for an explicit false, while a missing or non-boolean
        // value means that it is backed up.
        const ltjson::Json& backup = element["Backup"];
        if (backup.type() == ltjson::Json::BOOL && !backup.bool_value()) {
            SETTINGS_LOG(LOG_LEVEL_INFO, "Block \"%s\" is marked not to be backed up",
                         name.c_str());
            continue;
        }
        // Added to the settings only at the end of the round, so a block given up on the way does
        // not leave a half-filled entry for the later steps.
        auto block = std::make_shared<DeviceSettings::Block>();
        block->name = name;
        block->directory = element["Directory"].string_value();
        block->recursive = element["Recursive"].bool_value();

        // A block without a descriptor is valid, and its files are later written back unchanged.
        // One that names a descriptor which cannot be read is left out completely, as its files
        // could not be converted without it.
        const ltjson::Json& descriptor = element["KbemDescriptorFile"];
        if (descriptor.type() != ltjson::Json::NUL) {
            if (descriptor.type() != ltjson::Json::STRING) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Invalid descriptor path for %s", name.c_str());
                continue;
            }
            const std::string& path = descriptor.string_value();
            if (mFilesystem->readFile(mSerial, path, block->descriptor.bytes) != OK) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Could not read descriptor from %s for block %s",
                             path.c_str(), name.c_str());
                continue;
            }
            SETTINGS_LOG(LOG_LEVEL_INFO, "Backed up (%s) descriptor from %s", name.c_str(),
                         path.c_str());
            block->descriptor.name = path;
        }

        // A bad pattern or a failed listing costs only that pattern. Names are not compared
        // between patterns, so a file that two of them match is read, stored and counted twice.
        for (const ltjson::Json& pattern : element["Files"].array_items()) {
            if (pattern.type() != ltjson::Json::STRING) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Invalid/missing %s", "Files");
                continue;
            }
            std::vector<std::string> names;
            if (mFilesystem->getFileList(mSerial, block->directory, pattern.string_value(), names,
                                         block->recursive) != OK) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Could not get file listing from %s",
                             block->directory.c_str());
                continue;
            }
            for (const std::string& listed : names) {
                const std::string path = block->directory + "/" + listed;
                auto file = std::make_shared<DeviceSettings::File>();
                // The name stays relative to the directory, so that the uploader can put the same
                // file under another one: "a.bin" read from "old/a.bin" goes to "new/a.bin" if the
                // new rules say so.
                file->name = listed;
                if (mFilesystem->readFile(mSerial, path, file->bytes) != OK) {
                    // The watch said it has the file: flashing now would lose it.
                    const std::string failure = format("Could not read file from %s", path);
                    SETTINGS_LOG(LOG_LEVEL_ERROR, "%s", failure.c_str());
                    // Ends the step at once, without adding the current block and without the
                    // final callback.
                    return failed(failure);
                }
                SETTINGS_LOG(LOG_LEVEL_INFO, "Backed up (%s) %s", name.c_str(), path.c_str());
                block->files.push_back(std::move(file));
                ++count;
            }
        }
        mSettings->blocks.push_back(std::move(block));
    }
    SETTINGS_LOG(LOG_LEVEL_INFO, "%d file(s) backed up", static_cast<int>(count));
    // Told only after a run that went through all blocks; the count may be 0.
    if (mRestore) mRestore(count);
    return ok();
}

// ---- SettingsPreprocessor ----------------------------------------------------------------

SettingsPreprocessor::SettingsPreprocessor(std::string serial,
                                           std::shared_ptr<DeviceSettings> settings, Rules newRules,
                                           BlockProgress progress)
    : SeqFS(std::move(serial)),
      mSettings(std::move(settings)),
      mNewRules(std::move(newRules)),
      mProgress(std::move(progress)) {}

std::string SettingsPreprocessor::name() const { return "Settings Preprocessor"; }

// Compares the names as JSON values, so type and content must both agree, and the first match
// wins. A null value means that no block has the name.
ltjson::Json SettingsPreprocessor::findBlockByName(const ltjson::Json& rules,
                                                   const ltjson::Json& name) {
    for (const ltjson::Json& block : rules["BackupBlocks"].array_items()) {
        if (block["Name"] == name) return block;
    }
    return ltjson::Json();
}

// Matches the saved blocks with the new rules and decides for each whether and where it is
// restored. Its answer is OK throughout, because problems are marked in the skip flag, which the
// updater and the uploader respect.
Response SettingsPreprocessor::step() {
    if (!mNewRules || mNewRules->type() == ltjson::Json::NUL) {
        SETTINGS_LOG(LOG_LEVEL_INFO, "Missing backup rules");
        return ok();
    }
    const ltjson::Json rules = *mNewRules;
    const long version = rulesVersion(rules);
    if (version != 1) {
        SETTINGS_LOG(LOG_LEVEL_ERROR, "Not supported BackupRules version: %ld", version);
        return ok();
    }
    if (!mSettings) return ok();
    // The first rule block of each name, as findBlockByName finds it.
    std::unordered_map<std::string, const ltjson::Json*> byName;
    for (const ltjson::Json& candidate : rules["BackupBlocks"].array_items()) {
        // Grows by one for each rule block, however many saved blocks there are, since the rules
        // are gone through once and then looked up by name.
        ++mRulesVisited;
        const ltjson::Json& name = candidate["Name"];
        // emplace keeps an existing entry, so the first of two blocks with the same name is used.
        // The pointers lead into the local rules, which outlive the map's use.
        if (name.type() == ltjson::Json::STRING) byName.emplace(name.string_value(), &candidate);
    }
    const ltjson::Json none;
    const std::uint64_t blocks = mSettings->blocks.size();
    for (const auto& block : mSettings->blocks) {
        if (mProgress) mProgress(blocks);
        const auto named = byName.find(block->name);
        // Both branches are existing objects, so this binds without a copy; the null value stands
        // in for a name that the new rules lack.
        const ltjson::Json& found = named == byName.end() ? none : *named->second;
        if (found.type() == ltjson::Json::NUL) {
            SETTINGS_LOG(LOG_LEVEL_INFO, "Block missing in new rules, not restoring \"%s\"",
                         block->name.c_str());
            block->skip = true;
            continue;
        }
        const ltjson::Json& directory = found["Directory"];
        // An empty directory is refused like a missing one, as the joined path would otherwise
        // begin with a slash.
        if (directory.type() != ltjson::Json::STRING || directory.string_value().empty()) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "Invalid/missing block directory path in %s",
                         block->name.c_str());
            block->skip = true;
            continue;
        }
        block->targetDirectory = directory.string_value();
        // A block saved without a descriptor needs no conversion, so its target directory is all
        // that it gets here.
        if (block->descriptor.bytes.empty()) continue;

        const ltjson::Json& descriptor = found["KbemDescriptorFile"];
        if (descriptor.type() != ltjson::Json::STRING || descriptor.string_value().empty()) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "Invalid/missing descriptor path for block %s",
                         block->name.c_str());
            block->skip = true;
            continue;
        }
        const std::string& path = descriptor.string_value();
        std::vector<std::uint8_t> bytes;
        // The new descriptor is taken from the watch itself. Name and bytes are set together, and
        // only after a successful read, because the updater converts only when both are there.
        if (mFilesystem->readFile(mSerial, path, bytes) == OK) {
            block->newDescriptor.name = path;
            block->newDescriptor.bytes = std::move(bytes);
            continue;
        }
        const ltjson::Json& allowMissing = found["AllowMissingDescriptor"];
        // The block stays restorable but has no new descriptor, so the updater leaves its files
        // alone and the uploader writes them in their old form. Without this permission the whole
        // block is skipped.
        if (allowMissing.type() == ltjson::Json::BOOL && allowMissing.bool_value()) {
            SETTINGS_LOG(LOG_LEVEL_INFO, "Block %s allows missing descriptor", block->name.c_str());
        } else {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "Could not read new descriptor file from %s",
                         path.c_str());
            block->skip = true;
        }
    }
    return ok();
}

// ---- SettingsUpdater ---------------------------------------------------------------------

SettingsUpdater::SettingsUpdater(std::shared_ptr<DeviceSettings> settings, BlockProgress progress)
    : Seq(nullptr, nullptr), mSettings(std::move(settings)), mProgress(std::move(progress)) {}

std::string SettingsUpdater::name() const { return "Settings Updater"; }

// Converts the files in memory and does not touch the watch. It answers OK even when files fail:
// the mark on each file is what keeps it from being written back.
Response SettingsUpdater::step() {
    int updated = 0;
    int skipped = 0;
    int failedCount = 0;
    if (mSettings) {
        const std::uint64_t blocks = mSettings->blocks.size();
        for (const auto& block : mSettings->blocks) {
            // The same for all files of a block: conversion needs both descriptors complete and a
            // block that is going to be restored.
            const bool convert = !block->skip && !block->descriptor.name.empty() &&
                                 !block->descriptor.bytes.empty() &&
                                 !block->newDescriptor.name.empty() &&
                                 !block->newDescriptor.bytes.empty();
            for (const auto& file : block->files) {
                if (mProgress) mProgress(blocks);
                // Skipped here means only not converted. A file of a block that is not marked to
                // be skipped keeps its bytes and is still uploaded.
                if (!convert) {
                    SETTINGS_LOG(LOG_LEVEL_DEBUG, "No descriptor(s) for %s, skipping update",
                                 file->name.c_str());
                    ++skipped;
                } else if (kbemUpdater(block->descriptor, block->newDescriptor, *file)) {
                    SETTINGS_LOG(LOG_LEVEL_INFO, "Updated %s", file->name.c_str());
                    ++updated;
                } else {
                    SETTINGS_LOG(LOG_LEVEL_ERROR, "Failed to update %s", file->name.c_str());
                    // The bytes are still in the old form, which the new descriptor may not
                    // describe, so the uploader must leave this file out.
                    file->failed = true;
                    ++failedCount;
                }
            }
        }
    }
    SETTINGS_LOG(LOG_LEVEL_DEBUG,
                 "%d file(s) successfully updated, %d file(s) skipped, %d file(s) failed", updated,
                 skipped, failedCount);
    return ok();
}

// Uses JSON as the bridge between the two layouts: the old descriptor decodes the file to text,
// and the new one encodes that text again. The file is changed only at the very end, so a false
// result leaves its bytes as they were. Only KbemException is turned into false; other exceptions
// pass to the caller.
bool SettingsUpdater::kbemUpdater(const DeviceSettings::File& oldDescriptor,
                                  const DeviceSettings::File& newDescriptor,
                                  DeviceSettings::File& file) {
    std::string json;
    try {
        BKFL::KflParser decoder;
        // The descriptor has to be loaded first, since it gives the parser the layout by which the
        // file is read. The encoder below is a separate parser so that the two layouts do not mix.
        decoder.decode(oldDescriptor.bytes.data(), oldDescriptor.bytes.size());
        std::ostringstream out;
        decoder.decodeToJson(file.bytes.data(), file.bytes.size(), out, true);
        json = out.str();
        SETTINGS_LOG(LOG_LEVEL_DEBUG, "Decoded content of %s: %s", file.name.c_str(), json.c_str());
    } catch (const KbemException& error) {
        SETTINGS_LOG(LOG_LEVEL_ERROR, "Error decoding %s [code %d]: %s", file.name.c_str(),
                     error.code(), error.what());
        return false;
    }

    try {
        BKFL::KflParser encoder;
        encoder.decode(newDescriptor.bytes.data(), newDescriptor.bytes.size());
        const std::size_t size = encoder.encodeJson(json, 0);
        if (size == 0) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "KFL Parser decoder failed");
            return false;
        }
        const std::vector<std::uint8_t>& data = encoder.data();
        // A size of 8 would be a header without data and is refused. The second test guards the
        // copy below, which would otherwise read past the end of the buffer.
        if (size < kMinimumMessage || data.size() < size) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "KFL Parser decoder failed: output data missing");
            return false;
        }
        SETTINGS_LOG(LOG_LEVEL_INFO, "Re-encoded %s", file.name.c_str());
        // Copies only the reported size, as the buffer may be longer: with a size of 40 in a
        // buffer of 64 bytes, the file gets the first 40.
        file.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        return true;
    } catch (const KbemException& error) {
        SETTINGS_LOG(LOG_LEVEL_ERROR, "Error encoding %s [code %d]: %s", file.name.c_str(),
                     error.code(), error.what());
        return false;
    }
}

// ---- SettingsUploader --------------------------------------------------------------------

SettingsUploader::SettingsUploader(std::string serial, std::shared_ptr<DeviceSettings> settings,
                                   Flag defaultRules, const Server* server, BlockProgress progress)
    : SeqFS(std::move(serial)),
      mSettings(std::move(settings)),
      mDefaultRules(std::move(defaultRules)),
      mServer(server),
      mProgress(std::move(progress)),
      mTiming(UpdateCommandHandler::Timing().scaled()),
      mRestorePause(scaledWait(kRestorePause)) {}

std::string SettingsUploader::name() const { return "Settings Uploader"; }

void SettingsUploader::setTiming(const UpdateCommandHandler::Timing& timing) { mTiming = timing; }

// Used as given, without the test time scale that the constructor applies to the default pause.
void SettingsUploader::setRestorePause(std::chrono::milliseconds pause) { mRestorePause = pause; }

// Writes back what the earlier steps left restorable and then has the watch take it over. A write
// that fails does not stop the others, but it makes the answer of the step a failure. Files and
// blocks left out on purpose do not.
Response SettingsUploader::step() {
    int written = 0;
    int skipped = 0;
    int failedCount = 0;
    // The first thing that went wrong; every file is still tried.
    std::string failure;
    if (mSettings) {
        const std::uint64_t blocks = mSettings->blocks.size();
        for (const auto& block : mSettings->blocks) {
            if (mProgress) mProgress(blocks);
            // The files of a skipped block are passed over together and do not appear in the
            // skipped count logged below.
            if (block->skip) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Not restoring block %s due to update error",
                             block->name.c_str());
                continue;
            }
            for (const auto& file : block->files) {
                // Joins the directory of the new rules with the relative name from the backup.
                const std::string path = block->targetDirectory + "/" + file->name;
                if (file->failed) {
                    SETTINGS_LOG(LOG_LEVEL_INFO, "Not restoring %s due to update error",
                                 path.c_str());
                    // An empty target directory means that the preprocessor did not set one, for
                    // example because there were no new rules. Such a file is counted here as well
                    // and is not written to a path that starts with a slash.
                    ++skipped;
                } else if (block->targetDirectory.empty()) {
                    SETTINGS_LOG(LOG_LEVEL_ERROR, "Not restoring %s due to missing target path",
                                 file->name.c_str());
                    ++skipped;
                } else if (mFilesystem->writeFile(mSerial, path, file->bytes, kWriteTimeoutMs) ==
                           OK) {
                    SETTINGS_LOG(LOG_LEVEL_INFO, "Restored (%s) %s", block->name.c_str(),
                                 path.c_str());
                    ++written;
                } else {
                    SETTINGS_LOG(LOG_LEVEL_ERROR, "Could not write file to %s", path.c_str());
                    // Only the first failed path is returned; the others are found in the log.
                    if (failure.empty()) failure = format("Could not write file to %s", path);
                    ++failedCount;
                }
            }
        }
    }
    SETTINGS_LOG(LOG_LEVEL_DEBUG, "%d file(s) written back, %d file(s) skipped, %d file(s) failed",
                 written, skipped, failedCount);
    // With nothing written there is nothing to take over, so both the pause and the command are
    // left out.
    if (written > 0) {
        // The watch takes a moment before it looks at what was written.
        if (!pause(mStopWorker, mRestorePause)) {
            SETTINGS_LOG(LOG_LEVEL_ERROR, "Not commanding the restore: %s", kStopped);
            // An earlier write error is the more useful answer, so the stop is named only when
            // there was none.
            return failed(failure.empty() ? kStopped : failure);
        }
        // The counterpart of the backup command, again only for a watch with its own rules. It is
        // sent even after some writes failed, so that the files which did arrive are taken over.
        if (mDefaultRules && !*mDefaultRules) {
            std::string commandFailure;
            if (!commandWatch(kRestoreCommand, kRestoreStatus, mSerial, mServer,
                              kRestoreCommandTimeoutMs, mTiming, mStopWorker, commandFailure)) {
                SETTINGS_LOG(LOG_LEVEL_ERROR, "Failed to (fully) restore settings in watch");
                // The detailed reason was already logged by commandWatch, and a write error found
                // earlier is kept in its place.
                if (failure.empty()) failure = "Failed to (fully) restore settings in watch";
            }
        }
    }
    // An empty text is the sign of success, so each failure path above has to fill it.
    return failure.empty() ? ok() : failed(failure);
}

}  // namespace FirmwareSequencer
}  // namespace LT
}  // namespace KDX
