#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace KDX {

// A middleware path of a client's own service, held as segments. Built as a template, a
// segment written in braces ("{index}") stands for an integer path parameter; built as a
// concrete path, every segment is literal. Value type.
class LtServiceUri {
public:
    struct UriSegment {
        std::string text;  // as written, braces included
        bool isParameter = false;
    };

    // Empty pieces (leading, trailing or doubled slashes) give no segment.
    LtServiceUri(const std::string& path, bool isTemplate);

    // This template accepts the concrete path: same segment count, literal segments equal
    // (case-sensitive), parameter positions holding only the digits 0 to 9.
    bool isMatch(const LtServiceUri& other) const;
    // The integers at the template's parameter positions, in order; beyond the 32-bit range
    // a value clamps.
    void getPathParamValues(const LtServiceUri& matchedTemplate, std::vector<int>& values) const;
    // "/" before every segment; the empty string without segments.
    std::string serialize() const;
    // Makes the segment at index literal with the text; false when there is no such segment.
    bool setSegment(std::size_t index, const std::string& text);

    bool isTemplate() const { return mIsTemplate; }
    const std::vector<UriSegment>& getSegments() const { return mSegments; }

private:
    std::vector<UriSegment> mSegments;
    bool mIsTemplate;
};

}  // namespace KDX
