#pragma once

#include <cstddef>
#include <memory>

#include "legacy/model/timeline/ValidatorBase.h"

namespace Vellum {

// Checks timeline samples one at a time and reports the errors of all of them at the end.
// Belongs to one conversion on one thread.
class TimelineSampleValidator : public ValidatorBase {
public:
    TimelineSampleValidator();
    ~TimelineSampleValidator();

    bool validate(const sjson::Value& sample);
    // True when no sample failed; otherwise logs at most `maximumErrors` errors.
    bool result(size_t maximumErrors) const;

private:
    std::unique_ptr<valijson::ValidationResults> mResults;
};

}  // namespace Vellum
