/*
 * Turns text into an absolute URL broken into owned strings, and writes chosen parts of it back
 * out. Parsing trims blanks, finds "://", escapes what Boost.URL's strict grammar would refuse in
 * the text after it, and then lets Boost split the result. Host and path are kept twice: decoded
 * for callers to read, and encoded so that writing out gives text that parses again. The byte test
 * and the escaping routine used on the way in are also offered to other code as free functions.
 */
#include "platform/url/Url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

namespace platform {
namespace {

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// holds for bytes from 0x80 up where char is signed.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Works on the unsigned value so that the shift yields an index from 0 to 15. Byte 0xE9 gives 14
// and 9, hence "%E9".
void appendEscaped(std::string& out, char c) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHexDigits[u >> 4];
    out += kHexDigits[u & 0x0f];
}

// Escapes what the strict grammar would refuse, leaving the delimiters that give the text its
// structure alone. A '%' that starts a valid escape stays; a stray one is escaped itself.
std::string escapeLeniently(std::string_view rest) {
    std::string out;
    out.reserve(rest.size() + 8);
    const auto authorityEnd = rest.find_first_of("/?#");
    bool inFragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // Without a '/', '?' or '#' the whole rest is authority. Brackets stay there because they
        // enclose IPv6 hosts; elsewhere they are escaped.
        const bool inAuthority = authorityEnd == std::string_view::npos || i < authorityEnd;
        bool keep = isUnreservedOrSubDelim(c) || c == ':' || c == '@';
        if (c == '%') {
            // Both hex digits must lie inside the text. "a b%zz" becomes "a%20b%25zz", while "%41"
            // passes unchanged and a trailing "%4" becomes "%254".
            keep = i + 2 < rest.size() && isHex(rest[i + 1]) && isHex(rest[i + 2]);
        } else if (c == '[' || c == ']') {
            keep = inAuthority;
        } else if (c == '/' || c == '?') {
            keep = !inAuthority || i == authorityEnd;
        } else if (c == '#') {
            // The first '#' opens the fragment; a later one is data and becomes "%23".
            keep = !inFragment;
            inFragment = true;
        }
        if (keep) {
            out += c;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

// The result points into the caller's text, which must outlive it. Blank text gives an empty view;
// otherwise a last non-blank surely exists once a first one was found.
std::string_view trim(std::string_view text) {
    const char* kBlanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Compares ranges directly, so the answer does not depend on the locale, and bytes from 0x80 up
// are refused. ':', '@', '/' and '%' are refused too; a caller that wants them kept must add them.
bool isUnreservedOrSubDelim(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// A '%' gets no special treatment: with a `keep` that refuses it, text already encoded is encoded
// again, "%20" becoming "%2520".
std::string percentEncode(std::string_view text, bool (*keep)(char)) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    text = trim(text);
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;

    // The scheme goes in unescaped, so that a bad one makes the parser refuse the text instead of
    // being turned into something valid.
    std::string escaped(text.substr(0, separator + 3));
    escaped += escapeLeniently(text.substr(separator + 3));

    const auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return std::nullopt;
    // The view refers to the characters of `escaped`, so each part is copied into the Url before
    // this function returns.
    const boost::urls::url_view& view = *parsed;

    Url url;
    url.mScheme = lower(view.scheme());
    if (view.has_userinfo()) url.mUserInfo = std::string(view.encoded_userinfo());
    url.mHost = view.host();
    url.mEncodedHost = std::string(view.encoded_host());
    if (view.has_port()) {
        const auto digits = view.port();
        if (!digits.empty()) {
            // Checked before the conversion, which keeps std::stoul from throwing on a long run of
            // digits. 65535 passes, 65536 is refused. An empty port, as in "host:", counts as no
            // port.
            if (digits.size() > 5) return std::nullopt;
            const unsigned long value = std::stoul(std::string(digits));
            if (value > 0xffff) return std::nullopt;
            url.mHasPort = true;
            url.mPort = static_cast<std::uint16_t>(value);
        }
    }
    url.mEncodedPath = std::string(view.encoded_path());
    // After an authority the path is empty or starts with '/'; the parser lets a port such as
    // "12ab" through as port 12 and path "ab".
    if (!url.mEncodedPath.empty() && url.mEncodedPath.front() != '/') return std::nullopt;
    url.mPath = view.path();
    if (url.mEncodedPath.empty()) {
        url.mEncodedPath = "/";
        url.mPath = "/";
    }
    url.mHasQuery = view.has_query();
    url.mQuery = std::string(view.encoded_query());
    url.mHasFragment = view.has_fragment();
    url.mFragment = std::string(view.encoded_fragment());
    return url;
}

// Components come out in URL order whatever the mask. Query and fragment depend on their flags,
// not on their text, so "?" with nothing after it survives; an empty user info drops its '@'.
std::string Url::toString(unsigned components) const {
    std::string out;
    if (components & kScheme) {
        out += mScheme;
        out += "://";
    }
    if ((components & kUserInfo) && !mUserInfo.empty()) {
        out += mUserInfo;
        out += '@';
    }
    if (components & kHost) out += mEncodedHost;
    if ((components & kPort) && mHasPort) {
        out += ':';
        out += std::to_string(mPort);
    }
    if (components & kPath) out += mEncodedPath;
    if ((components & kQuery) && mHasQuery) {
        out += '?';
        out += mQuery;
    }
    if ((components & kFragment) && mHasFragment) {
        out += '#';
        out += mFragment;
    }
    return out;
}

}  // namespace platform
