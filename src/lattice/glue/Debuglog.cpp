/*
 * Copies the text so that it can be trimmed from the end, taking null as empty, and logs it.
 */
#include "lattice/glue/Debuglog.h"

#include <cctype>
#include <string>

#include "core/common/DebugLog.h"

void KDXLtDebugOut(bool, const char* text) {
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "<LT> %s", line.c_str());
}
