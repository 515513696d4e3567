/*
 * Runs the subclass's doFilter from the last index down to 0 and counts the removals; without an
 * array nothing happens.
 */
#include "legacy/logs/PMemLogReverseFilter.h"

namespace Logging {

PMemLogReverseFilter::PMemLogReverseFilter(const std::shared_ptr<Vellum::LogContainer>& log,
                                           const std::string& key) {
    mArray = subLog(log, key);
}

void PMemLogReverseFilter::process() {
    if (!mArray) return;
    for (size_t index = mArray->size(); index-- > 0;) mRemovedCount += doFilter(index) ? 1 : 0;
}

}  // namespace Logging
