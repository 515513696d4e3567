#pragma once

#include <string>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// Hands the device a settings file text to load, at data byte 4 with its terminating zero.
class SettingsWrite : public NspCommandTask {
public:
    SettingsWrite(const std::string& text, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SETTINGS, Parley::NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE,
                         device),
          mText(text) {}
    std::string getName() const override { return "NSP::SettingsWrite"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::string mText;
};

// Asks the device for its settings file text; the answer's text starts at data byte 4 and ends
// at its terminating zero or at the end of the data.
class SettingsRead : public NspCommandTask {
public:
    explicit SettingsRead(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SETTINGS, Parley::NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE,
                         device) {}
    std::string getName() const override { return "NSP::SettingsRead"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const std::string& getText() const { return mText; }

private:
    std::string mText;
};

}  // namespace NSP
}  // namespace Task
