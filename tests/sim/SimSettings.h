#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's settings backup and restore (SimSettings.json): the commands that have it
// prepare a backup and take over restored files, the status values it then publishes to the
// subscribers of the status resources, the language setting, and the controls a test scripts
// them with. The settings files themselves are the simulator's file system. Lives on the
// device context.
class SimSettings final : public SimPathProvider {
public:
    static constexpr std::uint32_t kEventPauseMs = 10;

    SimSettings();
    ~SimSettings() override;

    void unregisterResources();

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onSubscribe(Request& request, const ParameterList& parameters) override;
    void onUnsubscribe(Request& request, const ParameterList& parameters) override;
    void onTimer(std::uint16_t timerId) override;

private:
    enum Resource : std::size_t {
        BACKUP_COMMAND,
        BACKUP_STATUS,
        RESTORE_COMMAND,
        RESTORE_STATUS,
        LANGUAGE,
        SCRIPT,
        LOG,
        RESOURCE_COUNT,
    };

    // One command's script and what it last published.
    struct Command {
        std::uint16_t status = 200;
        std::string events = "1 2";
        std::uint8_t last = 0;
    };
    struct Pending {
        Resource resource;
        std::uint8_t value;
    };

    void command(Request& request, Command& command, Resource statusResource, const char* name);
    void schedule();

    Command mBackup;
    Command mRestore;
    std::uint8_t mLanguage = 1;
    std::string mLog;
    // Status values still to be published, oldest first, one per timer expiry.
    std::deque<Pending> mPending;
    std::uint16_t mTimer;
    // Scalars answered by address; requests run one at a time on the context.
    std::uint8_t mAnswer8 = 0;
    std::uint8_t mUpdate8 = 0;
};

}  // namespace lattice::peer
