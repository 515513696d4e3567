#pragma once

// The ends of the firmware updates as a firmware listener hears them: "<code> <serial> <details>".

#include "core/kdx/FirmwareListener.h"

#include <mutex>
#include <string>
#include <vector>

namespace KDX::test {

class UpdateEnds : public FirmwareListener {
public:
    void doUpdateProgress(int, const std::string&) override {}
    void doUpdateFinished(int result, const std::string& serial,
                          const std::string& details) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnds.push_back(std::to_string(result) + " " + serial + " " + details);
    }
    std::vector<std::string> ends() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnds;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEnds;
};

}  // namespace KDX::test
