#pragma once

// The process's peak resident set so far, in kilobytes (0 where /proc is not there).

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace benchmem {

inline long peakKilobytes() {
    long peak = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
        std::fclose(f);
    }
    return peak;
}

}  // namespace benchmem
