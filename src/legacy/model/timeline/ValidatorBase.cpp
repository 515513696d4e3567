/*
 * Turns schema text into a valijson schema, runs JSON values against it and condenses the errors
 * for the log. The constructor parses and populates in one go, and mReady records whether both
 * worked; validation refuses to run without it. Exceptions from the parsing, populating and
 * validating calls are caught and logged, then turned into a null value or a false result. Callers
 * own the results object: they pass it to validate, then to filterValidationResults, and the
 * filtered list to logErrors.
 */
#include "legacy/model/timeline/ValidatorBase.h"

#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <regex>

#include "core/common/DebugLog.h"
#include "legacy/model/timeline/SjsonSchemaAdapter.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace Vellum {

// With kStrongTypes a value is not cast to fit the schema, so the string "5" does not pass as a
// number.
ValidatorBase::ValidatorBase(const std::string& schemaText)
    : mSchema(std::make_unique<valijson::Schema>()),
      mValidator(std::make_unique<valijson::Validator>(valijson::Validator::kStrongTypes)) {
    populateSchema(loadSchema(schemaText));
}

// Defined here because the header only forward-declares the valijson classes, and unique_ptr needs
// the complete types to delete them.
ValidatorBase::~ValidatorBase() = default;

sjson::Value ValidatorBase::loadSchema(const std::string& schemaText) const {
    sjson::Value schema;
    bool parsed = false;
    try {
        parsed = sjson::read(schemaText, schema);
    } catch (...) {
        parsed = false;
    }
    if (!parsed) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ValidatorBase::loadSchema: Failed to parse schema");
        return sjson::Value();
    }
    return schema;
}

void ValidatorBase::populateSchema(const sjson::Value& schema) {
    // Null is how loadSchema reports a failed parse; mReady then stays false.
    if (schema.isNull()) return;
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
        parser.populateSchema(schema::SjsonAdapter(schema), *mSchema);
        mReady = true;
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ValidatorBase::populateSchema: Failed to populate schema");
        // The exception may have left the schema half filled, so an empty one takes its place.
        mSchema = std::make_unique<valijson::Schema>();
        mReady = false;
    }
}

bool ValidatorBase::validate(const sjson::Value& value,
                             valijson::ValidationResults& results) const {
    // Returns false with results untouched, so a failure with an empty error list is possible.
    if (!mReady) return false;
    try {
        return mValidator->validate(*mSchema, schema::SjsonAdapter(value), &results);
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ValidatorBase::validate: Failed to do validation");
        return false;
    }
}

std::vector<ValidatorBase::ValidationError> ValidatorBase::filterValidationResults(
    const std::string& prefix, const valijson::ValidationResults& results) const {
    struct Entry {
        std::string path;
        size_t count;
        std::string description;
    };
    // Keyed by the path with array indexes made alike, so that the same error in many samples
    // is one group.
    std::map<std::string, std::vector<Entry>> groups;
    static const std::regex kIndex("\\[[0-9]+\\]");

    for (const auto& error : results) {
        std::string path = prefix.empty() ? std::string() : "[" + prefix + "]";
        for (const std::string& element : error.context)
            if (element != "<root>") path += element;
        std::string generic;
        // Indexes become alike: [Samples][3] and [Samples][7] both give [Samples][_] and share a
        // group.
        try {
            generic = std::regex_replace(path, kIndex, "[_]");
        } catch (...) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "ValidatorBase::filterValidationResults: std::regex_replace exception");
            generic.clear();
        }
        // The validator reports every enclosing level of a failure too; the innermost one says
        // what is wrong.
        const bool enclosing = std::any_of(groups.begin(), groups.end(), [&generic](const auto& g) {
            return g.first.size() > generic.size() &&
                   g.first.compare(0, generic.size(), generic) == 0;
        });
        // Only groups already stored are compared, so this relies on inner errors arriving before
        // those of the levels around them.
        if (enclosing) continue;
        auto group = groups.find(generic);
        if (group == groups.end()) {
            groups[generic].push_back({path, 1, error.description});
            continue;
        }
        std::vector<Entry>& entries = group->second;
        const auto samePath = std::find_if(entries.begin(), entries.end(),
                                           [&path](const Entry& e) { return e.path == path; });
        // A later error at the very same path replaces the earlier one. The erase comes before the
        // search for the description, as it would invalidate that iterator.
        if (samePath != entries.end()) entries.erase(samePath);
        const auto sameDescription =
            std::find_if(entries.begin(), entries.end(),
                         [&error](const Entry& e) { return e.description == error.description; });
        if (sameDescription != entries.end())
            ++sameDescription->count;
        else
            entries.push_back({path, 1, error.description});
    }

    std::vector<ValidationError> out;
    // The map yields groups sorted by generic path, not in the order the errors came.
    for (const auto& group : groups) {
        for (const Entry& entry : group.second) {
            // An entry counted 4 times shows its first path and "(other 3 occurences)".
            if (entry.count == 1)
                out.push_back({entry.path, entry.description});
            else
                out.push_back({entry.path, entry.description + " (other " +
                                               std::to_string(entry.count - 1) + " occurences)"});
        }
    }
    return out;
}

void ValidatorBase::logErrors(const std::vector<ValidationError>& errors, size_t maximum) const {
    if (maximum == 0 || errors.empty()) return;
    std::string text = "Move validation errors: \n";
    const size_t shown = std::min(maximum, errors.size());
    for (size_t i = 0; i < shown; ++i) text += errors[i].path + "\n" + errors[i].message + "\n\n";
    // Also added when the number of errors equals the maximum exactly.
    if (errors.size() >= maximum) text += "\nMaximum number of reported errors reached\n";
    // The text goes in as an argument, so a percent sign in an error is not read as a format.
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", text.c_str());
}

}  // namespace Vellum
