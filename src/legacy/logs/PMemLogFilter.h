#pragma once

#include <memory>
#include <string>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"

namespace Logging {

// A pass over one array of a finished log (its samples, say) that may drop elements.
class PMemLogFilter {
public:
    virtual ~PMemLogFilter();
    virtual void process();

    // The log's array at `key`; null when the log has none.
    static std::shared_ptr<Vellum::LogArray> subLog(
        const std::shared_ptr<Vellum::LogContainer>& log, const std::string& key);

protected:
    std::shared_ptr<Vellum::LogArray> mArray;
};

}  // namespace Logging
