/*
 * Plays the watch's backup and restore commands for tests, along with a language setting. A
 * command is answered with its scripted status; if that is kOk, its scripted events go into
 * mPending, and a timer publishes them one by one to the subscribers of the matching status
 * resource. A GET of a status gives the value published last. A test sets the script through
 * SCRIPT, before the command it is meant for, and reads back from LOG which commands and language
 * changes came in.
 */
#include "SimSettings.h"

#include <sstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/engine/TimerPool.h"

namespace lattice::peer {

namespace {

// The order must match Resource, which serves both to tell requests apart and, in onTimer, as the
// index into mIds.
constexpr const char* kPaths[] = {
    "/Settings/Device/Backup/Command",  "/Settings/Device/Backup/Status",
    "/Settings/Device/Restore/Command", "/Settings/Device/Restore/Status",
    "/Settings/General/Language",       "/SimSettings/Script",
    "/SimSettings/Log",
};

}  // namespace

SimSettings::SimSettings()
    : SimPathProvider("simsettings", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mTimer(TimerPool::kNoTimer) {}

SimSettings::~SimSettings() {
    if (mTimer != TimerPool::kNoTimer) stopTimer(mTimer);
}

void SimSettings::unregisterResources() {
    // The timer and the queue go before the resources, so that onTimer has nothing left to publish
    // on a resource that is gone. Setting kNoTimer keeps the destructor from stopping the same
    // timer again and lets schedule() start a new one.
    if (mTimer != TimerPool::kNoTimer) {
        stopTimer(mTimer);
        mTimer = TimerPool::kNoTimer;
    }
    mPending.clear();
    SimPathProvider::unregisterResources();
}

void SimSettings::onGetRequest(Request& request, const ParameterList&) {
    switch (which(request)) {
        case BACKUP_STATUS:
        case RESTORE_STATUS:
            mAnswer8 = which(request) == BACKUP_STATUS
                           ? mBackup.last
                           : mRestore.last;
            returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
            return;
        case LANGUAGE:
            mAnswer8 = mLanguage;
            returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
            return;
        case LOG:
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mLog.data()));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimSettings::onPutRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case BACKUP_COMMAND:
            command(request, mBackup, BACKUP_STATUS, "backup");
            return;
        case RESTORE_COMMAND:
            command(request, mRestore, RESTORE_STATUS, "restore");
            return;
        case LANGUAGE: {
            const Value* value = givenParameter(parameters, 0);
            if (value == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            mLanguage = value->castTo<std::uint8_t>();
            mLog += (mLog.empty() ? "" : " ") + std::string("language=") +
                    std::to_string(mLanguage);
            returnResult(request, kOk);
            return;
        }
        case SCRIPT: {
            // Parameters 0 to 4 are backup status, backup events, restore status, restore events
            // and language; one left out keeps its setting as it was. A language set here does not
            // show up in mLog, unlike one set through LANGUAGE.
            if (const Value* v = givenParameter(parameters, 0)) {
                mBackup.status = v->castTo<std::uint16_t>();
            }
            if (const char* text = textParameter(parameters, 1)) mBackup.events = text;
            if (const Value* v = givenParameter(parameters, 2)) {
                mRestore.status = v->castTo<std::uint16_t>();
            }
            if (const char* text = textParameter(parameters, 3)) mRestore.events = text;
            if (const Value* v = givenParameter(parameters, 4)) {
                mLanguage = v->castTo<std::uint8_t>();
            }
            returnResult(request, kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimSettings::command(Request& request, Command& command, Resource statusResource,
                          const char* name) {
    // Noted even when the scripted status refuses the command. After a backup, a restore and a
    // language PUT of 3, mLog reads "backup restore language=3".
    mLog += (mLog.empty() ? "" : " ") + std::string(name);
    returnResult(request, command.status);
    // A refused command publishes nothing and leaves the values queued by an earlier one in place.
    if (command.status != kOk) return;
    // A command taken supersedes what the previous one still had to tell.
    for (auto it = mPending.begin(); it != mPending.end();) {
        it = it->resource == statusResource ? mPending.erase(it) : it + 1;
    }
    // Events "1 2" queue 1 and then 2. Reading stops at the first thing that is not a number, and
    // empty events queue nothing.
    std::istringstream values(command.events);
    for (unsigned value = 0; values >> value;) {
        mPending.push_back({statusResource, static_cast<std::uint8_t>(value)});
    }
    schedule();
}

void SimSettings::schedule() {
    // One timer serves both commands. If it is already running, new values just join the queue and
    // the pause is not started over.
    if (mTimer == TimerPool::kNoTimer && !mPending.empty()) {
        mTimer = startTimer(kEventPauseMs, false);
    }
}

void SimSettings::onTimer(std::uint16_t) {
    // Given up first, or schedule() below would take the expired timer for a running one and the 2
    // of "1 2" would never go out.
    mTimer = TimerPool::kNoTimer;
    // Empty when a command without events has removed the values this timer was started for.
    if (mPending.empty()) return;
    const Pending next = mPending.front();
    mPending.pop_front();
    (next.resource == BACKUP_STATUS ? mBackup : mRestore).last = next.value;
    // A byte apart from mAnswer8, so that publishing does not overwrite the one a GET or subscribe
    // answer was built on.
    mUpdate8 = next.value;
    updateResourceInternal(mIds[next.resource], Value(UINT8, Value::kLocalFlags, 0, &mUpdate8),
                           ParameterList::Empty);
    schedule();
}

void SimSettings::onSubscribe(Request& request, const ParameterList&) {
    const int resource = which(request);
    if (resource != BACKUP_STATUS && resource != RESTORE_STATUS) {
        returnResult(request, kNotImplemented);
        return;
    }
    // A new subscriber waits for a command still to come: it is told "idle", not the end of
    // the last one, which the service would take for this command's.
    mAnswer8 = 0;
    returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
}

void SimSettings::onUnsubscribe(Request& request, const ParameterList&) {
    const int resource = which(request);
    returnResult(request,
                 resource == BACKUP_STATUS || resource == RESTORE_STATUS ? kOk : kNotImplemented);
}

}  // namespace lattice::peer
