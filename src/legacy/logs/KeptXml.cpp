#include "legacy/logs/KeptXml.h"

#include "core/common/BoundedXml.h"
#include "platform/file/RegularFile.h"

#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

namespace Vellum {
namespace KeptXml {

namespace pt = boost::property_tree;
using ptree = pt::ptree;

namespace {

constexpr const char* kPlainRoot = "firmwareSavedSettings";
constexpr const char* kEscapedRoot = "firmwareSavedSettingsEncoded";
constexpr const char* kNode = "n";

// Levels below the root, counted without recursion.
std::size_t depthOf(const ptree& tree) {
    std::size_t deepest = 0;
    std::vector<std::pair<const ptree*, std::size_t>> open{{&tree, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        if (depth > deepest) deepest = depth;
        for (const auto& child : *node) open.emplace_back(&child.second, depth + 1);
    }
    return deepest;
}

// The copy is read with its text as written, so that a value with blanks at its ends or runs
// of them inside (a mode's name) comes back exactly; only the indentation between elements,
// which the reader gives to the elements that hold others, is dropped.
void dropIndentation(ptree& tree) {
    std::vector<ptree*> open{&tree};
    while (!open.empty()) {
        ptree* node = open.back();
        open.pop_back();
        if (node->empty()) continue;
        if (node->data().find_first_not_of(" \t\r\n") == std::string::npos) node->data().clear();
        for (auto& child : *node) open.push_back(&child.second);
    }
}

std::string plainText(const ptree& settings) {
    ptree document;
    document.add_child(ptree::path_type(kPlainRoot, '\0'), settings);
    std::ostringstream out;
    pt::write_xml(out, document, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

// Only printable ASCII that means nothing to XML stays as it is, blanks excepted: a field then
// reads back byte for byte, whatever the reader makes of blanks and line ends, and a blank
// parts the fields.
bool keptAsIs(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '%' && c != '<' && c != '>' && c != '&' && c != '"' &&
           c != '\'';
}

void appendEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
}

bool unescape(const std::string& text, std::string& out) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

// Every node in document order as one element holding its depth, its key and its text, apart
// by single blanks (each escaped, so holding none): the document is two levels deep however
// deep the tree. The root's text comes first, at depth 0 with no key.
std::string escapedText(const ptree& settings) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<";
    out += kEscapedRoot;
    out += ">\n<n>0  ";
    appendEscaped(out, settings.data());
    out += "</n>\n";
    struct Open {
        ptree::const_iterator next;
        ptree::const_iterator end;
    };
    std::vector<Open> open{{settings.begin(), settings.end()}};
    while (!open.empty()) {
        Open& level = open.back();
        if (level.next == level.end) {
            open.pop_back();
            continue;
        }
        const auto& child = *level.next++;
        out += "<n>" + std::to_string(open.size()) + ' ';
        appendEscaped(out, child.first);
        out += ' ';
        appendEscaped(out, child.second.data());
        out += "</n>\n";
        if (!child.second.empty()) open.push_back({child.second.begin(), child.second.end()});
    }
    out += "</";
    out += kEscapedRoot;
    out += ">\n";
    return out;
}

bool readEscaped(const ptree& root, ptree& settings, std::string& why) {
    const auto malformed = [&why](const char* what) {
        why = std::string("malformed copy: ") + what;
        return false;
    };
    ptree tree;
    // The last node read at each depth: the next node's parent is at its depth less one.
    std::vector<ptree*> path;
    for (const auto& child : root) {
        if (child.first != kNode || !child.second.empty()) return malformed("unknown element");
        const std::string& fields = child.second.data();
        const auto first = fields.find(' ');
        const auto second = first == std::string::npos ? first : fields.find(' ', first + 1);
        if (second == std::string::npos || fields.find(' ', second + 1) != std::string::npos) {
            return malformed("bad node");
        }
        const std::string depthText = fields.substr(0, first);
        if (depthText.empty() || depthText.size() > 5 ||
            depthText.find_first_not_of("0123456789") != std::string::npos) {
            return malformed("bad depth");
        }
        const std::size_t depth = std::stoul(depthText);
        std::string key;
        std::string value;
        if (!unescape(fields.substr(first + 1, second - first - 1), key) ||
            !unescape(fields.substr(second + 1), value)) {
            return malformed("bad escape");
        }
        if (path.empty()) {
            // The root's text.
            if (depth != 0 || !key.empty()) return malformed("no root");
            tree.data() = std::move(value);
            path.push_back(&tree);
            continue;
        }
        if (depth == 0 || depth > path.size() || depth > kMaxDepth) {
            return malformed("bad depth");
        }
        path.resize(depth);
        auto added = path.back()->push_back({std::move(key), ptree(std::move(value))});
        path.push_back(&added->second);
    }
    if (path.empty()) return malformed("no root");
    settings.swap(tree);
    return true;
}

}  // namespace

void read(std::string_view text, ptree& out, int flags) {
    Util::readBoundedXml(text, out, flags, {kMaxSize, kMaxDepth});
}

void readFile(const std::string& path, ptree& out, int flags) {
    std::vector<std::uint8_t> bytes;
    if (RegularFile::read(path, kMaxSize, bytes) != RegularFile::Outcome::kRead) {
        throw pt::xml_parser_error("cannot read the file", path, 0);
    }
    read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out, flags);
}

std::string settingsCopyText(const ptree& settings, std::string& why) {
    why.clear();
    if (depthOf(settings) > kMaxDepth) {
        why = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return std::string();
    }
    // The form every earlier version wrote, wherever it holds the tree: a copy kept now stays
    // readable by them.
    std::string text = plainText(settings);
    ptree back;
    std::string ignored;
    if (text.size() <= kMaxSize && readSettingsCopy(text, back, ignored) && back == settings) {
        return text;
    }
    text = escapedText(settings);
    if (text.size() > kMaxSize) {
        why = "larger than " + std::to_string(kMaxSize) + " bytes";
        return std::string();
    }
    return text;
}

bool readSettingsCopy(std::string_view text, ptree& settings, std::string& why) {
    why.clear();
    ptree document;
    try {
        read(text, document, 0);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (auto plain = document.get_child_optional(ptree::path_type(kPlainRoot, '\0'))) {
        dropIndentation(*plain);
        settings.swap(*plain);
        return true;
    }
    if (const auto escaped = document.get_child_optional(ptree::path_type(kEscapedRoot, '\0'))) {
        return readEscaped(*escaped, settings, why);
    }
    why = "no settings in the copy";
    return false;
}

}  // namespace KeptXml
}  // namespace Vellum
