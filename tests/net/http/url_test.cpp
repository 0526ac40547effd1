// The HTTP layer's addresses: the URL type, the host-name rule and the page address of logs and errors.
#include "net/http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tovrin_net::http;

// Parsing lowers the case of the scheme and host. port() answers 443 although the text names no
// port, and str() leaves it out.
TEST(UrlTest, ParsesAndJoins) {
    auto base = Url::parse("HTTPS://Mirror.Drakensang.com/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->str(), "https://mirror.drakensang.com/");
    EXPECT_EQ(base->port(), 443);
    struct Case {
        const char* reference;
        const char* joined; // nullptr: does not resolve
    };
    // A reference can keep the base's host, replace it (//other.example/x takes over just the
    // scheme) or fail. In a/../b/./c the .. removes a and the single dot vanishes, giving /b/c,
    // and a .. at the root stays at the root. The last case fails because the text before its
    // colon has the form of a scheme.
    for (const Case& c : std::vector<Case>{
             {"cdndata/__toc", "https://mirror.drakensang.com/cdndata/__toc"},
             {"a/../b/./c", "https://mirror.drakensang.com/b/c"},
             {"/abs?q=1", "https://mirror.drakensang.com/abs?q=1"},
             {"//other.example/x", "https://other.example/x"},
             {"a b", nullptr},
             {"ftp://x/", nullptr},
             // Plain relative paths only append; anything else is resolved in full.
             {"cdndata/bundles/x._0123.nbd", "https://mirror.drakensang.com/cdndata/bundles/x._0123.nbd"},
             {"a.b/..c/~d_e-f", "https://mirror.drakensang.com/a.b/..c/~d_e-f"},
             {"a/./b", "https://mirror.drakensang.com/a/b"},
             {"a/../../b", "https://mirror.drakensang.com/b"},
             {"a/..", "https://mirror.drakensang.com/"},
             {"..", "https://mirror.drakensang.com/"},
             {"a//b", "https://mirror.drakensang.com/a//b"},
             {"a/b?x=1", "https://mirror.drakensang.com/a/b?x=1"},
             {"a#frag", "https://mirror.drakensang.com/a#frag"},
             {"%41", "https://mirror.drakensang.com/%41"},
             {"other.example:443/x", nullptr},
         }) {
        auto joined = base->join(c.reference);
        if (c.joined == nullptr) {
            EXPECT_FALSE(joined) << c.reference;
        } else {
            // The message is built just when the check fails, so error() is not read from a result
            // that holds a URL.
            ASSERT_TRUE(joined) << c.reference << ": " << joined.error();
            EXPECT_EQ(joined->str(), c.joined);
        }
    }
}

// Everything after the last slash of the base path gives way to the reference, so /dir/page and
// /dir/ both become /dir/x/y. The base's query is dropped as well, since it belonged to the old
// page.
TEST(UrlTest, AJoinAgainstABaseWithAQueryOrAFileReplacesItsLastSegment) {
    for (const auto& [base_text, joined_text] : std::vector<std::pair<const char*, const char*>>{
             {"https://m.example/dir/page?q=1", "https://m.example/dir/x/y"},
             {"https://m.example/dir/page", "https://m.example/dir/x/y"},
             {"https://m.example/dir/?q=1", "https://m.example/dir/x/y"},
         }) {
        auto base = Url::parse(base_text);
        ASSERT_TRUE(base) << base_text;
        auto joined = base->join("x/y");
        ASSERT_TRUE(joined) << base_text;
        EXPECT_EQ(joined->str(), joined_text) << base_text;
        EXPECT_EQ(joined->query(), "") << base_text;
        EXPECT_EQ(joined->path(), "/dir/x/y") << base_text;
    }
}

TEST(HostTest, PlainDnsNamesAreValid) {
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // Labels made of digits pass, and so does a hyphen at the end of a label, though not at its
    // start, as the next test shows.
    const std::string valid[] = {
        "a",    "localhost", "www.drakensang.com",    "EXAMPLE.Com",    "127.0.0.1", "1.2.3",
        "a-.b", "a--b.c-d",  "xn--bcher-kva.example", label63 + ".com", longest,
    };
    for (const auto& host : valid) {
        EXPECT_TRUE(is_valid_host(host)) << host;
    }
}

TEST(HostTest, EverythingElseIsNot) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 62 make 254 bytes, one over the limit, while each label
    // stays within its own.
    const std::string too_long = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    // The name with \xBC is split because the c of cher is a hex digit and would join the escape.
    // The last entry gives its length so that the zero byte stays inside the string.
    const std::string invalid[] = {
        "",
        ".",
        "a.",
        ".a",
        "a..b",
        "-a.com",
        "a.-b",
        std::string(64, 'a') + ".com",
        too_long,
        "a_b.com",
        "a b",
        "host:443",
        "a/b",
        "*.example",
        "b\xC3\xBC"
        "cher.example",
        "[::1]",
        std::string("a\0b", 3),
    };
    for (const auto& host : invalid) {
        EXPECT_FALSE(is_valid_host(host)) << host;
    }
    EXPECT_EQ(too_long.size(), 254u);
}

TEST(PageAddressTest, NeverShowsQueryFragmentPortOrCredentials) {
    EXPECT_EQ(
        page_address(std::string_view("https://www.drakensang.com/en/launcher/welcome?session=abc#top")),
        "https://www.drakensang.com/en/launcher/welcome");
    // The host is lowered and an empty path becomes a single slash.
    EXPECT_EQ(page_address(std::string_view("http://user:pw@EU1.drakensang.com:8080")),
              "http://eu1.drakensang.com/");
    // Addresses outside the web schemes still lose their query.
    EXPECT_EQ(page_address(std::string_view("ftp://files.example/a/b?token=1")), "ftp://files.example/a/b");
    // Text that does not parse is still cut at the question mark.
    EXPECT_EQ(page_address(std::string_view("not a url?token=1")), "not a url");
}

} // namespace
