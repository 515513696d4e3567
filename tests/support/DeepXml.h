#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Openers of one element level each that hide a tag's end from a count that looks for the next
// '>' or '</': a '>' and "/>" in an attribute value, a closing tag in CDATA or in a comment. The
// property tree's XML reader nests them as deep as plain tags.
struct DeepOpener {
    const char* name;
    const char* text;
};

inline constexpr DeepOpener kDeepOpeners[] = {
    {"plain", "<a>"},
    {"attribute", "<a x=\"/>\">"},
    {"cdata", "<a><![CDATA[</a>]]>"},
    {"comment", "<a><!-- </a> -->"},
};

// `head`, the opener `levels` times, as many closing tags when `closed`, then `tail`.
inline std::string deepXml(const std::string& opener, std::size_t levels, bool closed = true,
                           const std::string& head = "", const std::string& tail = "") {
    std::string text;
    text.reserve(head.size() + levels * (opener.size() + 4) + tail.size());
    text += head;
    for (std::size_t i = 0; i < levels; ++i) text += opener;
    if (closed) {
        for (std::size_t i = 0; i < levels; ++i) text += "</a>";
    }
    text += tail;
    return text;
}

}  // namespace testsupport
