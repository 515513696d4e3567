#include "core/common/BoundedXml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <istream>
#include <limits>
#include <streambuf>

namespace Util {
namespace {

namespace pt = boost::property_tree;

constexpr std::size_t kNone = std::string_view::npos;

// The deepest level found, and where it first passed the limit the scan stopped at.
struct Reach {
    std::size_t deepest = 0;
    std::size_t passedAt = kNone;
};

// Walks the text as the property tree's parser (RapidXML, with the flags read_xml gives it)
// does, keeping the open elements as a count where the parser recurses. Where the parser fails,
// the walk ends: nothing after it is parsed, nor made into a tree.
class Walk {
public:
    Walk(std::string_view text, int flags, std::size_t limit)
        // The parser reads its text up to a terminating '\0': the first one ends it.
        : mText(text.substr(0, std::min(text.size(), text.find('\0')))),
          mComments(!(flags & pt::xml_parser::no_comments)),
          mTextNodes(flags & pt::xml_parser::no_concat_text),
          mTrim(flags & pt::xml_parser::trim_whitespace),
          mLimit(limit) {}

    Reach run() {
        // A UTF-8 byte order mark is passed over.
        if (mText.substr(0, 3) == "\xEF\xBB\xBF") mAt = 3;
        while (step()) {
        }
        return mReach;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // As the parser's tables have them.
    static bool isNameChar(char c) {
        return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?';
    }
    static bool isAttributeNameChar(char c) {
        return isNameChar(c) && c != '<' && c != '=' && c != '!';
    }

    char at(std::size_t i) const { return i < mText.size() ? mText[i] : '\0'; }
    bool startsWith(std::size_t i, std::string_view token) const {
        return mText.substr(std::min(i, mText.size()), token.size()) == token;
    }
    void skipSpace() {
        while (isSpace(at(mAt))) ++mAt;
    }
    // Past the next `token`; false (the parser fails) when there is none.
    bool passNext(std::string_view token) {
        const std::size_t found = mText.find(token, std::min(mAt, mText.size()));
        if (found == kNone) return false;
        mAt = found + token.size();
        return true;
    }
    // A node of the tree at that level; false once the limit is passed.
    bool reach(std::size_t level) {
        if (level <= mReach.deepest) return true;
        mReach.deepest = level;
        if (level <= mLimit) return true;
        mReach.passedAt = mAt;
        return false;
    }

    // One node, or one closing tag; false at the end of the text, where the parser fails, or
    // once the limit is passed.
    bool step() {
        // Inside an element, white space is text unless it is trimmed.
        if (mOpen == 0 || mTrim) skipSpace();
        const char c = at(mAt);
        if (c == '\0' || (mOpen == 0 && c != '<')) return false;
        if (c != '<') {
            // Text, up to the next tag: a node of its own with no_concat_text.
            if (mTextNodes && !reach(mOpen + 1)) return false;
            mAt = mText.find('<', mAt);
            return mAt != kNone;
        }
        if (mOpen > 0 && at(mAt + 1) == '/') {
            // A closing tag: its name is not checked against the open element's.
            mAt += 2;
            while (isNameChar(at(mAt))) ++mAt;
            skipSpace();
            if (at(mAt) != '>') return false;
            ++mAt;
            --mOpen;
            return true;
        }
        ++mAt;
        if (at(mAt) == '?') {
            // An XML declaration or a processing instruction: no node.
            ++mAt;
            return passNext("?>");
        }
        if (at(mAt) == '!') return special();
        return element();
    }

    // What follows "<!".
    bool special() {
        if (startsWith(mAt, "!--")) {
            mAt += 3;
            if (mComments && !reach(mOpen + 1)) return false;
            return passNext("-->");
        }
        if (startsWith(mAt, "![CDATA[")) {
            mAt += 8;
            // Text: a node of its own with no_concat_text.
            if (mTextNodes && !reach(mOpen + 1)) return false;
            return passNext("]]>");
        }
        if (startsWith(mAt, "!DOCTYPE") && isSpace(at(mAt + 8))) {
            mAt += 9;
            // Up to the next '>' outside square brackets, which nest; quotes mean nothing.
            for (;;) {
                const char c = at(mAt);
                if (c == '\0') return false;
                if (c == '>') break;
                ++mAt;
                if (c != '[') continue;
                for (std::size_t brackets = 1; brackets > 0; ++mAt) {
                    const char inner = at(mAt);
                    if (inner == '\0') return false;
                    if (inner == '[') ++brackets;
                    if (inner == ']') --brackets;
                }
            }
            ++mAt;
            return true;
        }
        // Any other "<!...>" is passed over up to its first '>'.
        ++mAt;
        return passNext(">");
    }

    // An element, from its name on.
    bool element() {
        const std::size_t name = mAt;
        while (isNameChar(at(mAt))) ++mAt;
        if (mAt == name) return false;
        const std::size_t level = mOpen + 1;
        if (!reach(level)) return false;
        skipSpace();
        while (isAttributeNameChar(at(mAt))) {
            ++mAt;
            while (isAttributeNameChar(at(mAt))) ++mAt;
            // "<xmlattr>", then the attribute's name.
            if (!reach(level + 2)) return false;
            skipSpace();
            if (at(mAt) != '=') return false;
            ++mAt;
            skipSpace();
            const char quote = at(mAt);
            if (quote != '"' && quote != '\'') return false;
            ++mAt;
            // Character references in the value never reach past its closing quote.
            if (!passNext(std::string_view(&quote, 1))) return false;
            skipSpace();
        }
        if (at(mAt) == '>') {
            ++mAt;
            mOpen = level;
            return true;
        }
        if (at(mAt) == '/' && at(mAt + 1) == '>') {
            mAt += 2;
            return true;
        }
        return false;
    }

    const std::string_view mText;
    const bool mComments;
    const bool mTextNodes;
    const bool mTrim;
    const std::size_t mLimit;
    std::size_t mAt = 0;
    std::size_t mOpen = 0;
    Reach mReach;
};

// The text as a stream for read_xml, which copies it, without a copy of ours.
class TextSource : public std::streambuf {
public:
    explicit TextSource(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

[[noreturn]] void refuse(const char* what, std::string_view text, std::size_t at) {
    const auto line = 1 + std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n');
    throw pt::xml_parser_error(what, "", static_cast<unsigned long>(line));
}

}  // namespace

std::size_t xmlTreeDepth(std::string_view text, int flags) {
    return Walk(text, flags, std::numeric_limits<std::size_t>::max()).run().deepest;
}

void readBoundedXml(std::string_view text, pt::ptree& out, int flags, const XmlBounds& bounds) {
    if (text.size() > bounds.maxSize) refuse("text too large", text, bounds.maxSize);
    const Reach reach = Walk(text, flags, bounds.maxDepth).run();
    if (reach.deepest > bounds.maxDepth) refuse("nested too deep", text, reach.passedAt);
    TextSource source(text);
    std::istream in(&source);
    pt::read_xml(in, out, flags);
}

}  // namespace Util
