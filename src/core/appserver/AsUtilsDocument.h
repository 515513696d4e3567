#pragma once

// The document-level operations, for the few sources that hold parsed messages.

#include <rapidjson/document.h>

#include <string>

namespace as_utils {

// Whole-text parse by the message rules; false (and `document` unusable) when it does not
// parse, or nests deeper than any message of this protocol may.
bool ParseJson(rapidjson::Document& document, const std::string& text);
bool ValidateAgainstSchema(const rapidjson::Document& document, const char* schema);
// Both of the above in one reading of the text, with the same result and log lines.
bool ParseValidJson(rapidjson::Document& document, const std::string& text, const char* schema);
std::string StringifyJson(const rapidjson::Value& value);
std::string PrettyStringifyJson(const rapidjson::Value& value);

}  // namespace as_utils
