/*
 * Validates a timeline move against the schema from moveSchema, part by part when it has Data or
 * Summary and as one value otherwise. The logging overload runs the collecting one and passes what
 * it gathered to logErrors.
 */
#include "legacy/model/timeline/MoveValidator.h"

#include <valijson/validation_results.hpp>

#include "legacy/model/timeline/TimelineSchemas.h"
#include "platform/json/Value.h"

namespace Vellum {

MoveValidator::MoveValidator() : ValidatorBase(moveSchema()) {}

bool MoveValidator::validate(const sjson::Value& move, std::vector<ValidationError>& errors) const {
    if (!mReady) return false;
    if (move.type() == sjson::Value::Type::Object) {
        const sjson::Object& members = move.getObject();
        bool anyPart = false;
        bool valid = true;
        for (const char* part : {"Data", "Summary"}) {
            const auto found = members.find(part);
            if (found == members.end()) continue;
            anyPart = true;
            valijson::ValidationResults results;
            // A failed part does not end the loop, so one call gathers errors from both Data and
            // Summary, each filtered under its own part name.
            if (ValidatorBase::validate(found->second, results)) continue;
            valid = false;
            const auto partErrors = filterValidationResults(part, results);
            errors.insert(errors.end(), partErrors.begin(), partErrors.end());
        }
        if (anyPart) return valid;
    }
    // Reached by a non-object or by an object with neither part.
    valijson::ValidationResults results;
    if (ValidatorBase::validate(move, results)) return true;
    errors = filterValidationResults("", results);
    return false;
}

bool MoveValidator::validate(const sjson::Value& move, size_t maximumErrors) const {
    std::vector<ValidationError> errors;
    if (validate(move, errors)) return true;
    logErrors(errors, maximumErrors);
    return false;
}

}  // namespace Vellum
