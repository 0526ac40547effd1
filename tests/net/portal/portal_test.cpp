/*
 * Checks is_valid_host against one list of names it must accept and one it must refuse, with both
 * lists set close to the length limits.
 */
#include "net/portal/portal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tovrin_net::portal::is_valid_host;

TEST(HostTest, PlainDnsNamesAreValid) {
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // A hyphen may end a label, as in "a-.b", though the refused list shows that it may not start
    // one.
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
    // One byte more in the last label gives 254, just past the longest accepted name.
    const std::string too_long = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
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

} // namespace
