#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace sjson {
class Value;
}
namespace valijson {
class Schema;
class ValidationResults;
class Validator;
}  // namespace valijson

namespace Vellum {

// A JSON schema (draft 4) loaded from text, the validation of JSON values against it, and
// the condensing of the validator's error list into short, de-duplicated lines for the debug
// log. Never throws: a schema that does not load makes every validation fail.
class ValidatorBase {
public:
    struct ValidationError {
        std::string path;
        std::string message;
    };

    explicit ValidatorBase(const std::string& schemaText);
    ~ValidatorBase();
    ValidatorBase(const ValidatorBase&) = delete;
    ValidatorBase& operator=(const ValidatorBase&) = delete;

    // The parsed text; null when it is not JSON.
    sjson::Value loadSchema(const std::string& schemaText) const;
    void populateSchema(const sjson::Value& schema);
    bool validate(const sjson::Value& value, valijson::ValidationResults& results) const;
    // One line per kind of error: errors of the same place in other array items are counted,
    // and errors of the levels enclosing an error already reported are dropped.
    std::vector<ValidationError> filterValidationResults(
        const std::string& prefix, const valijson::ValidationResults& results) const;
    // One ERROR entry with at most `maximum` errors.
    void logErrors(const std::vector<ValidationError>& errors, size_t maximum) const;

    bool isReady() const { return mReady; }

protected:
    bool mReady = false;
    std::unique_ptr<valijson::Schema> mSchema;
    // Keeps the compiled patterns from one validation to the next.
    std::unique_ptr<valijson::Validator> mValidator;
};

}  // namespace Vellum
