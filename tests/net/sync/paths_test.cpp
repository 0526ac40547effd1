/*
 * Pins the rules for relative paths by running validate_rel_path and toc_path over fixed inputs
 * and comparing whole results. A valid path comes back unchanged; a refused one gives a single
 * PathError, chosen by checking length, then bytes, then segments, then device names. toc_path
 * joins before it checks, so its errors hold the joined path. The last test pins the entry kinds,
 * whose numbers and letters must stay as they are.
 */
#include "net/sync/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tovrin_net;
using namespace tovrin_net::sync;

TEST(PathsTest, AcceptedPathsComeBackUnchanged) {
    // Most of these are near misses. 220 characters is the longest path allowed. Device names
    // count only in the first segment, so "a/nul" passes, and only up to its first dot, so
    // "connect.txt" is not "con". The digit must be a single 1 to 9, which lets "com0" and "lpt10"
    // through. Dots matter only when a segment is exactly "." or "..".
    const std::string accepted[] = {
        "a",
        "__toc",
        "bundles/required/a.nbd",
        "A-Z_a+z.0-9/x",
        std::string(220, 'a'),
        "a/nul",
        "a/con.txt",
        "nul_x",
        "com0",
        "lpt10",
        "connect.txt",
        "console/a",
        "...a",
        "a/..b/c.",
    };
    for (const auto& path : accepted) {
        const auto result = validate_rel_path(path);
        // The assertion ends the test before an error could be dereferenced below. Its message
        // calls error(), which is evaluated only when the check has failed.
        ASSERT_TRUE(result.has_value()) << path << ": " << result.error().display();
        EXPECT_EQ(*result, path);
    }
}

TEST(PathsTest, RefusedPathsGiveTheFirstRuleTheyBreak) {
    // Where several bytes are forbidden, the first is reported: "a:b*c" gives 0x3a, the colon. The
    // string with a zero byte needs its explicit length of 3, because a plain literal would end at
    // "a" and pass.
    const std::pair<std::string, PathError> refused[] = {
        {"", PathError::Length{0}},
        {std::string(221, 'a'), PathError::Length{221}},
        {std::string(221, ','), PathError::Length{221}}, // the length is checked first
        {"a\rb", PathError::ForbiddenByte{"a\rb", 0x0d}},
        {"a,b", PathError::ForbiddenByte{"a,b", 0x2c}},
        {"a b", PathError::ForbiddenByte{"a b", 0x20}},
        {"a\\b", PathError::ForbiddenByte{"a\\b", 0x5c}},
        {"c:/x", PathError::ForbiddenByte{"c:/x", 0x3a}},
        {"a:b*c", PathError::ForbiddenByte{"a:b*c", 0x3a}},
        {std::string("a\0b", 3), PathError::ForbiddenByte{std::string("a\0b", 3), 0x00}},
        {"caf\xC3\xA9", PathError::ForbiddenByte{"caf\xC3\xA9", 0xc3}},
        {"a,/", PathError::ForbiddenByte{"a,/", 0x2c}}, // bytes before segments
        {"nul,", PathError::ForbiddenByte{"nul,", 0x2c}},
        {"a//b", PathError::Segment{"a//b"}},
        {"/a", PathError::Segment{"/a"}},
        {"a/", PathError::Segment{"a/"}},
        {"./a", PathError::Segment{"./a"}},
        {"a/../b", PathError::Segment{"a/../b"}},
        {".", PathError::Segment{"."}},
        {"..", PathError::Segment{".."}},
        {"/", PathError::Segment{"/"}},
        {"nul/", PathError::Segment{"nul/"}}, // segments before devices
        {"nul", PathError::Device{"nul"}},
        {"Nul.dat", PathError::Device{"Nul.dat"}},
        {"lpt9/x", PathError::Device{"lpt9/x"}},
        {"CON.txt", PathError::Device{"CON.txt"}},
        {"con/a.txt", PathError::Device{"con/a.txt"}},
        {"aux.tar.gz", PathError::Device{"aux.tar.gz"}},
        {"PRN", PathError::Device{"PRN"}},
        {"com1", PathError::Device{"com1"}},
        {"Com9.x", PathError::Device{"Com9.x"}},
        {"lpt1", PathError::Device{"lpt1"}},
    };
    for (const auto& [path, error] : refused) {
        const auto result = validate_rel_path(path);
        ASSERT_FALSE(result.has_value()) << path;
        // Equality covers the payload too, so the reported path, byte or length must match as well
        // as the kind of error.
        EXPECT_EQ(result.error(), error) << path << ": " << result.error().display();
    }
}

// The suffix "/__toc" takes 6 characters: 214 + 6 = 220 just fits, while 215 + 6 = 221 is refused
// with the joined length.
TEST(PathsTest, TocPathAppendsTheTableNameAndChecksTheWhole) {
    EXPECT_EQ(toc_path("bundles/required"), "bundles/required/__toc");
    EXPECT_EQ(toc_path(std::string(214, 'a')), std::string(214, 'a') + "/__toc");
    EXPECT_EQ(toc_path(std::string(215, 'a')), std::unexpected(PathError{PathError::Length{221}}));
    // The joined path starts with a slash, so it breaks the segment rule, not the length rule.
    EXPECT_EQ(toc_path(""), std::unexpected(PathError{PathError::Segment{"/__toc"}}));
    EXPECT_EQ(toc_path("nul"), std::unexpected(PathError{PathError::Device{"nul/__toc"}}));
    EXPECT_EQ(toc_path("a b"), std::unexpected(PathError{PathError::ForbiddenByte{"a b/__toc", 0x20}}));
    EXPECT_EQ(kRootTocPath, "__toc");
}

TEST(PathsTest, EntryKindsAndTheirLetters) {
    EXPECT_EQ(static_cast<int>(EntryKind::Dir), 0);
    EXPECT_EQ(static_cast<int>(EntryKind::File), 1);
    EXPECT_EQ(entry_kind_letter(EntryKind::Dir), 'd');
    EXPECT_EQ(entry_kind_letter(EntryKind::File), 'f');
    EXPECT_EQ(entry_kind_from_letter("d"), EntryKind::Dir);
    EXPECT_EQ(entry_kind_from_letter("f"), EntryKind::File);
    // Letters are matched whole and case-sensitively; anything else gives nullopt, not a default
    // kind.
    for (const std::string_view other : {"D", "F", "", "dir", " d", "x"}) {
        EXPECT_EQ(entry_kind_from_letter(other), std::nullopt) << other;
    }
    const TocEntry entry{"bundles/a.nbd", md5_digest("a"), EntryKind::File};
    EXPECT_EQ(entry, (TocEntry{"bundles/a.nbd", md5_digest("a"), EntryKind::File}));
    EXPECT_NE(entry, (TocEntry{"bundles/a.nbd", md5_digest("a"), EntryKind::Dir}));
}

} // namespace
