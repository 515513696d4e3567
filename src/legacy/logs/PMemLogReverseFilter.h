#pragma once

#include "legacy/logs/PMemLogFilter.h"

namespace Logging {

// Visits the array from its last element to its first, so that removing the visited element
// never moves one still to come.
class PMemLogReverseFilter : public PMemLogFilter {
public:
    PMemLogReverseFilter(const std::shared_ptr<Vellum::LogContainer>& log, const std::string& key);
    void process() override;

protected:
    // True when the element at `index` was removed.
    virtual bool doFilter(size_t index) = 0;

    int mRemovedCount = 0;
};

}  // namespace Logging
