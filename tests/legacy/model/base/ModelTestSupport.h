#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/LogCapture.h"

namespace modeltest {

using testsupport::LogCapture;

// Sets the process's time zone for one test and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        mHadOld = old != nullptr;
        if (mHadOld) mOld = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (mHadOld)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool mHadOld = false;
    std::string mOld;
};

}  // namespace modeltest
