#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "legacy/model/timeline/ValidatorBase.h"

namespace Vellum {

// Checks a timeline move against the Move schema. A formatted log ({"Data", "Summary"}) has
// each of its two parts checked as a move of its own.
class MoveValidator : public ValidatorBase {
public:
    MoveValidator();

    // Fills `errors` with the condensed errors of a failed validation.
    bool validate(const sjson::Value& move, std::vector<ValidationError>& errors) const;
    // Logs at most `maximumErrors` of them instead.
    bool validate(const sjson::Value& move, size_t maximumErrors) const;
};

}  // namespace Vellum
