/*
 * Splits a slash-separated path into segments and compares a concrete path with a template
 * position by position. The constructor fills the segment list that matching, value extraction and
 * serialization all walk by index, so a template and a path line up because both are split the
 * same way. Extraction checks neither literals nor digits, so a match has to come first.
 */
#include "lattice/glue/LtServiceUri.h"

#include <regex>
#include <sstream>

namespace KDX {

namespace {

bool onlyDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

LtServiceUri::LtServiceUri(const std::string& path, bool isTemplate) : mIsTemplate(isTemplate) {
    // The whole segment has to match, so "{index}" is a parameter while "x{index}" stays literal.
    static const std::regex parameter("\\{(.*)\\}");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            UriSegment segment;
            segment.text = path.substr(start, end - start);
            segment.isParameter = isTemplate && std::regex_match(segment.text, parameter);
            mSegments.push_back(std::move(segment));
        }
        // Stepping past the slash ends the loop even for a trailing one: "/a/" has size 3, and
        // after "a" start goes to 3, finds an empty piece, then becomes 4.
        start = end + 1;
    }
}

bool LtServiceUri::isMatch(const LtServiceUri& other) const {
    if (!mIsTemplate || mSegments.size() != other.mSegments.size()) return false;
    for (std::size_t i = 0; i < mSegments.size(); ++i) {
        const std::string& theirs = other.mSegments[i].text;
        if (mSegments[i].isParameter ? !onlyDigits(theirs) : mSegments[i].text != theirs) {
            return false;
        }
    }
    return true;
}

void LtServiceUri::getPathParamValues(const LtServiceUri& matchedTemplate,
                                      std::vector<int>& values) const {
    const auto& segments = matchedTemplate.mSegments;
    for (std::size_t i = 0; i < segments.size() && i < mSegments.size(); ++i) {
        if (!segments[i].isParameter) continue;
        std::istringstream in(mSegments[i].text);
        int value = 0;
        in >> value;
        values.push_back(value);
    }
}

std::string LtServiceUri::serialize() const {
    std::string text;
    for (const UriSegment& segment : mSegments) text += "/" + segment.text;
    return text;
}

bool LtServiceUri::setSegment(std::size_t index, const std::string& text) {
    if (index >= mSegments.size()) return false;
    mSegments[index].text = text;
    mSegments[index].isParameter = false;
    return true;
}

}  // namespace KDX
