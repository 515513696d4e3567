// XML text from clients and devices reaches the property tree's recursive reader only through
// the bounded reader. The first byte picks the reader's flags; the rest is the text. Whatever
// the bounded reader lets through reads as a tree no deeper than its bound: a small bound, so
// that a deep text let through shows here without overflowing the stack. And the depth it
// counts is never below that of the tree read, for the texts it refuses too (read here without
// the bound): a miscount shows on a short text before it lets a deep one through.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/BoundedXml.h"

namespace {

namespace pt = boost::property_tree;

constexpr unsigned kBound = 16;
// The unbounded read recurses on this stack: a few thousand levels at most.
constexpr std::size_t kMaxUnboundedText = 8192;

std::size_t depthOf(const pt::ptree& tree) {
    std::size_t deepest = 0;
    std::vector<std::pair<const pt::ptree*, std::size_t>> pending{{&tree, 0}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (level > deepest) deepest = level;
        for (const auto& child : *node) pending.emplace_back(&child.second, level + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int flags = data[0] & (pt::xml_parser::no_concat_text | pt::xml_parser::no_comments |
                                 pt::xml_parser::trim_whitespace);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    pt::ptree bounded;
    bool read = true;
    try {
        Util::readBoundedXml(text, bounded, flags, {text.size(), kBound});
    } catch (const pt::xml_parser_error&) {
        read = false;
    }
    if (read) {
        const std::size_t depth = depthOf(bounded);
        if (depth > kBound || depth > Util::xmlTreeDepth(text, flags)) __builtin_trap();
        return 0;
    }

    // Refused: too deep, or no XML. Read without the bound, where short.
    if (text.size() > kMaxUnboundedText) return 0;
    std::istringstream in{std::string(text)};
    pt::ptree tree;
    try {
        pt::read_xml(in, tree, flags);
    } catch (const pt::xml_parser_error&) {
        return 0;
    }
    if (depthOf(tree) > Util::xmlTreeDepth(text, flags)) __builtin_trap();
    return 0;
}
