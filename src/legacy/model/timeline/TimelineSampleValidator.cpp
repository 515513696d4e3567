/*
 * Checks timeline samples one by one and gathers their errors in mResults. Call validate for each
 * sample, then result for the combined verdict and log.
 */
#include "legacy/model/timeline/TimelineSampleValidator.h"

#include <valijson/validation_results.hpp>

#include "legacy/model/timeline/TimelineSchemas.h"

namespace Vellum {

TimelineSampleValidator::TimelineSampleValidator()
    : ValidatorBase(timelineSampleSchema()),
      mResults(std::make_unique<valijson::ValidationResults>()) {}

// Defined here, where ValidationResults is complete, because unique_ptr must see the full type to
// delete it.
TimelineSampleValidator::~TimelineSampleValidator() = default;

bool TimelineSampleValidator::validate(const sjson::Value& sample) {
    if (!mReady) return false;
    valijson::ValidationResults results;
    if (ValidatorBase::validate(sample, results)) return true;
    for (const auto& error : results) mResults->pushError(error);
    return false;
}

bool TimelineSampleValidator::result(size_t maximumErrors) const {
    if (mResults->numErrors() == 0) return true;
    logErrors(filterValidationResults("", *mResults), maximumErrors);
    return false;
}

}  // namespace Vellum
