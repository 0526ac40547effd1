#include "net/portal/portal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tovrin_net::portal;
using tovrin_core::portal::Lang;

struct GoodLink {
    std::string text;
    std::string host;
    std::string href;
    std::string address;
};

TEST(PageLinkTest, AcceptsHttpsLinksAsABrowserReadsThem) {
    const GoodLink cases[] = {
        {"https://www.drakensang.com/en/login", "www.drakensang.com", "https://www.drakensang.com/en/login",
         "https://www.drakensang.com/en/login"},
        {"HTTPS://WWW.Drakensang.COM/En/Login?X=1", "www.drakensang.com",
         "https://www.drakensang.com/En/Login?X=1", "https://www.drakensang.com/En/Login"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "xn--bcher-kva.example", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        {"https://B\xC3\x9C"
         "CHER.example",
         "xn--bcher-kva.example", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        {"https://xn--bcher-kva.example/a", "xn--bcher-kva.example", "https://xn--bcher-kva.example/a",
         "https://xn--bcher-kva.example/a"},
        {"https://127.0.0.1/x", "127.0.0.1", "https://127.0.0.1/x", "https://127.0.0.1/x"},
        {"https://0x7f.1/", "127.0.0.1", "https://127.0.0.1/", "https://127.0.0.1/"},
        {"https://eu1.drakensang.com:8443/a?b#c", "eu1.drakensang.com",
         "https://eu1.drakensang.com:8443/a?b#c", "https://eu1.drakensang.com/a"},
        {"https://eu1.drakensang.com:443/", "eu1.drakensang.com", "https://eu1.drakensang.com/",
         "https://eu1.drakensang.com/"},
        {"  https://eu1.drakensang.com/a\tb\n  ", "eu1.drakensang.com", "https://eu1.drakensang.com/ab",
         "https://eu1.drakensang.com/ab"},
        {"https:eu1.drakensang.com\\a\\..\\b/./c", "eu1.drakensang.com", "https://eu1.drakensang.com/b/c",
         "https://eu1.drakensang.com/b/c"},
        {"https://ex%41mple.com/a b", "example.com", "https://example.com/a%20b",
         "https://example.com/a%20b"},
        {"https://user:secret@eu1.drakensang.com/", "eu1.drakensang.com",
         "https://user:secret@eu1.drakensang.com/", "https://eu1.drakensang.com/"},
        {"https://a-.drakensang.com", "a-.drakensang.com", "https://a-.drakensang.com/",
         "https://a-.drakensang.com/"},
    };
    for (const auto& c : cases) {
        const auto link = parse_page_link(c.text);
        ASSERT_TRUE(link.has_value()) << c.text << ": " << link.error().display();
        EXPECT_EQ(link->host(), c.host) << c.text;
        EXPECT_EQ(link->str(), c.href) << c.text;
        EXPECT_EQ(page_address(*link), c.address) << c.text;
    }
}

TEST(PageLinkTest, RefusesEverythingElseNamingTheLink) {
    const std::string refused[] = {
        "/en/login",
        "en/login",
        "//www.drakensang.com/en/login",
        "",
        "http://www.drakensang.com/en/login",
        "ftp://www.drakensang.com/",
        "javascript:alert(1)",
        "https://",
        "https:///",
        "https://a_b.drakensang.com/",
        "https://www.drakensang.com./",
        "https://www..drakensang.com/",
        "https://-a.drakensang.com/",
        "https://[::1]/",
        "https://www.drakensang.com:99999/",
        "https://www.drakensang.com:12x/",
        "https://256.0.0.1/",
        "https://www.drakensang.com%2F.evil.com/",
        "https://xn--a.example/",
        "https://user@/",
        std::string(64, 'a') + ".https://x",
        "https://" + std::string(64, 'a') + ".com/",
    };
    for (const auto& text : refused) {
        const auto link = parse_page_link(text);
        ASSERT_FALSE(link.has_value()) << text << " gave " << link->str();
        EXPECT_EQ(link.error().display(), "the page links to an invalid URL: " + text) << text;
    }
}

TEST(PageLinkTest, ErrorNamesTheFirstEightyCharacters) {
    const std::string ascii = "/" + std::string(199, 'x');
    EXPECT_EQ(parse_page_link(ascii).error().display(),
              "the page links to an invalid URL: " + ascii.substr(0, 80));

    std::string wide;
    for (int i = 0; i < 100; ++i) {
        wide += "\xC3\xBC"; // two bytes, one character
    }
    EXPECT_EQ(parse_page_link(wide).error().display(),
              "the page links to an invalid URL: " + wide.substr(0, 160));
}

TEST(PortalUrlTest, BuildsPagesUnderTheLanguage) {
    const auto welcome = portal_url("eu1.drakensang.com", Lang::Pt, "launcher/welcome");
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->str(), "https://eu1.drakensang.com/pt/launcher/welcome");

    const auto broken = portal_url("bad host", Lang::En, "play");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().display(),
              "the portal answered with an unexpected page: https://bad host/en/play");
}

} // namespace
