/*
 * Base of the log filters: it looks up the array a filter works on, and its own pass only logs a
 * message.
 */
#include "legacy/logs/PMemLogFilter.h"

#include "core/common/DebugLog.h"

namespace Logging {

PMemLogFilter::~PMemLogFilter() = default;

void PMemLogFilter::process() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Not implemented.");
}

std::shared_ptr<Vellum::LogArray> PMemLogFilter::subLog(
    const std::shared_ptr<Vellum::LogContainer>& log, const std::string& key) {
    // Tested first, so a missing key gives null without getArray being called.
    if (!log->hasProperty(key)) return nullptr;
    return log->getArray(key);
}

}  // namespace Logging
