#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A parsed absolute URL of the form scheme://[userinfo@]host[:port][/path][?query][#fragment].
// The scheme comes out in lower case, the host keeps the case it was sent in, the path is
// percent-decoded and is "/" when the URL has none. Parsing is lenient about characters that
// a strict URL grammar refuses (blanks, stray '%', quotes and the like): they are taken as they
// stand, so that callers that normalise paths afterwards still see them.
class Url {
public:
    enum Component : unsigned {
        kScheme = 1u << 0,
        kUserInfo = 1u << 1,
        kHost = 1u << 2,
        kPort = 1u << 3,
        kPath = 1u << 4,
        kQuery = 1u << 5,
        kFragment = 1u << 6,
        kAll = 0x7fu,
    };

    // No value when the text is not a URL ("://" missing, bad scheme, bad port ...).
    static std::optional<Url> parse(std::string_view text);

    const std::string& scheme() const { return mScheme; }
    const std::string& userInfo() const { return mUserInfo; }
    const std::string& host() const { return mHost; }
    std::uint16_t port() const { return mPort; }
    const std::string& path() const { return mPath; }
    const std::string& query() const { return mQuery; }
    const std::string& fragment() const { return mFragment; }

    // Writes the chosen components out; the path in its encoded form, so that the text parses
    // back to the same URL.
    std::string toString(unsigned components = kAll) const;

private:
    Url() = default;

    std::string mScheme;
    std::string mUserInfo;
    std::string mHost;
    std::string mEncodedHost;
    bool mHasPort = false;
    std::uint16_t mPort = 0;
    std::string mPath;
    std::string mEncodedPath;
    bool mHasQuery = false;
    std::string mQuery;
    bool mHasFragment = false;
    std::string mFragment;
};

// Whether the byte is an unreserved character or a sub-delimiter of the URL grammar
// (letters, digits, "-._~!$&'()*+,;=").
bool isUnreservedOrSubDelim(char c);

// The text with every byte for which `keep` is false written as "%XX" (upper-case digits).
std::string percentEncode(std::string_view text, bool (*keep)(char));

}  // namespace platform
