/*
 * Parses URL texts, checks the parts and writes them out again. The path is held decoded and
 * encoded on output, while the query stays encoded throughout, so the two are expected in
 * different forms.
 */
#include "platform/url/Url.h"

#include <gtest/gtest.h>

using platform::Url;

TEST(UrlTest, SplitsEveryComponent) {
    // The scheme is lowered but the host keeps its case. %20 in the path becomes a blank, whereas
    // %41 in the query is not turned into A.
    const auto url = Url::parse("KeLvOr://user:pw@Host.Name:8080/A%20b/C?x=1&y=%41#Frag");
    ASSERT_TRUE(url);
    EXPECT_EQ("kelvor", url->scheme());
    EXPECT_EQ("user:pw", url->userInfo());
    EXPECT_EQ("Host.Name", url->host());
    EXPECT_EQ(8080, url->port());
    EXPECT_EQ("/A b/C", url->path());
    EXPECT_EQ("x=1&y=%41", url->query());
    EXPECT_EQ("Frag", url->fragment());
    EXPECT_EQ("kelvor://user:pw@Host.Name:8080/A%20b/C?x=1&y=%41#Frag", url->toString());
    // Only the parts named in the mask are written, so the user info and port next to the host
    // drop out.
    EXPECT_EQ("kelvor://Host.Name/A%20b/C", url->toString(Url::kScheme | Url::kHost | Url::kPath));
}

TEST(UrlTest, EmptyPathBecomesSlashAndBareSchemeParses) {
    const auto bare = Url::parse("kelvor://");
    ASSERT_TRUE(bare);
    EXPECT_EQ("kelvor", bare->scheme());
    EXPECT_EQ("", bare->host());
    EXPECT_EQ("/", bare->path());
    // The empty path was turned into "/", hence the third slash.
    EXPECT_EQ("kelvor:///", bare->toString());

    const auto hostOnly = Url::parse("kdx://KDX");
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ("KDX", hostOnly->host());
    EXPECT_EQ("/", hostOnly->path());
    // 0 stands for a port that was not given.
    EXPECT_EQ(0, hostOnly->port());
    EXPECT_EQ("", hostOnly->query());
}

TEST(UrlTest, RefusesTextsThatAreNoUrl) {
    // In order: no scheme, no slashes, an empty scheme, empty text, a scheme starting with a
    // digit, a port above 65535 and a port with letters.
    for (const char* text : {"KDX/Devices", "kelvor:KDX", "://KDX", "", "1x://KDX",
                             "kelvor://KDX:99999/a", "kelvor://KDX:12ab/a"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlTest, TakesBlanksAndStrayCharactersAsTheyStand) {
    struct Case {
        const char* text;
        const char* host;
        const char* path;
        const char* query;
    } const cases[] = {
        {"kelvor:// KDX / Devices ", " KDX ", "/ Devices", ""},
        {"  kelvor://KDX/Devices", "KDX", "/Devices", ""},
        {"kelvor://KDX/a%zz/100%", "KDX", "/a%zz/100%", ""},
        {"kelvor://KDX/\"q\"/{x}|^", "KDX", "/\"q\"/{x}|^", ""},
        {"kelvor://KDX/a?b=c d", "KDX", "/a", "b=c%20d"},
        {"kelvor://KDX/a%2Fb", "KDX", "/a/b", ""},
    };
    // Blanks around the whole text are dropped, those inside host and path stay, and a percent
    // sign without two hex digits stands for itself.
    for (const auto& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(c.host, url->host()) << c.text;
        EXPECT_EQ(c.path, url->path()) << c.text;
        EXPECT_EQ(c.query, url->query()) << c.text;
        // What is written out reads back as the same URL.
        const auto again = Url::parse(url->toString());
        // Parts are compared and not the texts, since the original spelling can be lost: a%2Fb is
        // held as a/b.
        ASSERT_TRUE(again) << url->toString();
        EXPECT_EQ(url->host(), again->host());
        EXPECT_EQ(url->path(), again->path());
        EXPECT_EQ(url->query(), again->query());
    }
}
