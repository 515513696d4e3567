/*
 * Declares the tasks that act on a device's display. Three are plain commands that differ only in
 * sub-id and name and leave sending and answers to NspCommandTask, while WriteDisplay has a send
 * loop and answer handling of its own because a picture can take several requests.
 */
#pragma once

#include <vector>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

class CaptureDisplay : public NspCommandTask {
public:
    explicit CaptureDisplay(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_DEBUG, Parley::NSP_MSG_SUBID_DISPLAY_CAPTURE_START,
                         device) {}
    std::string getName() const override { return "NSP::CaptureDisplay"; }
};

class ReleaseDisplay : public NspCommandTask {
public:
    explicit ReleaseDisplay(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_DEBUG, Parley::NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP,
                         device) {}
    std::string getName() const override { return "NSP::ReleaseDisplay"; }
};

class ReverseDisplay : public NspCommandTask {
public:
    explicit ReverseDisplay(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_DEBUG, Parley::NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE,
                         device) {}
    std::string getName() const override { return "NSP::ReverseDisplay"; }
};

// Draws an image on the device display, one request per row.
class WriteDisplay : public NspTask {
public:
    // Handed to configuredTimeout after a row is sent, as the wait for that row's answer.
    static constexpr std::uint32_t kRowTimeout = 2000;

    WriteDisplay(const std::uint8_t* image, int x, int y, int rowLength, int rows,
                 EndDevice* device);

    std::string getName() const override { return "NSP::WriteDisplay"; }
    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

private:
    // Rows lie back to back, so row 2 of an image 128 bytes wide starts at byte 256.
    std::vector<std::uint8_t> mImage;
    int mX;
    int mY;
    int mRowLength;
    int mRows;
    // The row being sent or awaiting its answer; it reaches mRows when the last one is answered.
    int mRow = 0;
    bool mAnswerReceived = false;
};

}  // namespace NSP
}  // namespace Task
