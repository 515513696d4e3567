#pragma once

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// The system commands. A device that reboots on them may not acknowledge; the caller judges.
class SystemReset : public NspCommandTask {
public:
    explicit SystemReset(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SYSTEM, Parley::NSP_MSG_SUBID_RESET, device) {}
    std::string getName() const override { return "NSP::SystemReset"; }
};

class SystemUpdateMode : public NspCommandTask {
public:
    explicit SystemUpdateMode(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SYSTEM, Parley::NSP_MSG_SUBID_UPDATE_MODE, device) {}
    std::string getName() const override { return "NSP::SystemUpdateMode"; }
};

class SystemStartApp : public NspCommandTask {
public:
    explicit SystemStartApp(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SYSTEM, Parley::NSP_MSG_SUBID_START_APP, device) {}
    std::string getName() const override { return "NSP::SystemStartApp"; }
};

}  // namespace NSP
}  // namespace Task
