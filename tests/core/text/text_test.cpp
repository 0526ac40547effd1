#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using namespace tovrin_core::text;

const std::string R(kReplacement);

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(TextTest, LossyUtf8ReplacesEachMaximalInvalidSubpartOnce) {
    const LossyCase cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xE2\x82", R}, // truncated three-byte sequence: one replacement
        {"\xE2\x82"
         "A",
         R + "A"},                           // the byte that breaks it is decoded again
        {"\xF0\x9F\x98", R},                 // truncated four-byte sequence
        {"\xFF\xFE", R + R},                 // bytes that never start a sequence
        {"\xC0\xAF", R + R},                 // overlong form
        {"\xE0\x80\xAF", R + R + R},         // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xF0\x80\x80", R + R + R},
        {"\xC3", R},
        {"a\xC3\xC3\xA9", "a" + R + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    }
}

TEST(TextTest, LossyPathConvertsThePathBytes) {
    EXPECT_EQ(lossy_path(std::filesystem::path("/home/\xC3\xA9/x")), "/home/\xC3\xA9/x");
    EXPECT_EQ(lossy_path(std::filesystem::path("/tmp/\xFF"
                                               "a")),
              "/tmp/" + R + "a");
}

TEST(TextTest, ToLowerIsFullUnicodeLowerCasing) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"ABC def", "abc def"},
        {"\xC3\x80"
         "B\xC3\x89",
         "\xC3\xA0"
         "b\xC3\xA9"},                           // ÀBÉ -> àbé
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"}, // İ -> i + combining dot above
        {"I", "i"},                              // no Turkish dotless i
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}, // ΟΔΟΣ -> οδος (final ς)
        {"\xCE\xA3", "\xCF\x83"},                                                 // Σ alone -> σ
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1"}, // ΣΑΣ ΣΑ
        {"\xE1\xBA\x9E", "\xC3\x9F"},                             // ẞ -> ß
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"}, // ПРИ -> при
        {"A\xFF"
         "B",
         "a" + R + "b"}, // invalid bytes: lossy first
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_lower(input), expected) << input;
    }
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n user \n", "user"},
        {"a b", "a b"},
        {"\xE3\x80\x80"
         "name\xE3\x80\x80",
         "name"}, // U+3000 ideographic space
        {"\xC2\xA0"
         "name\xC2\xA0",
         "name"},                       // U+00A0 no-break space
        {"\xE2\x80\xA8x\xC2\x85", "x"}, // U+2028, U+0085
        {"\xE2\x80\x8B"
         "x\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "x\xE2\x80\x8B"}, // U+200B is not white space
        {" inner\xC2\xA0space ", "inner\xC2\xA0space"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trim(input), expected) << testing::PrintToString(input);
    }
}

TEST(TextTest, SplitWhiteSpaceDropsEmptyPieces) {
    EXPECT_EQ(split_white_space("  a \t b\xE3\x80\x80"
                                "c\xC2\xA0\n"),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_white_space(" \n\t ").empty());
    EXPECT_EQ(split_white_space("one"), std::vector<std::string>{"one"});
}

TEST(TextTest, QuotedFormEscapesQuotesBackslashesAndNonPrintables) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"it's", R"("it's")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\x07", R"("\u{7}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"a b", R"("a b")"},
        {"\xC2\xA0", R"("\u{a0}")"},       // no-break space (Zs)
        {"\xE3\x80\x80", R"("\u{3000}")"}, // ideographic space (Zs)
        {"\xC2\xAD", R"("\u{ad}")"},       // soft hyphen (Cf)
        {"\xE2\x80\x8B", R"("\u{200b}")"}, // zero width space (Cf)
        {"\xE2\x80\xA8", R"("\u{2028}")"}, // line separator (Zl)
        {"\xE2\x80\xA9", R"("\u{2029}")"}, // paragraph separator (Zp)
        {"\xEE\x80\x80", R"("\u{e000}")"}, // private use (Co)
        {"\xCD\xB8", R"("\u{378}")"},      // unassigned (Cn)
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"a\xFF", "\"a" + R + "\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(quoted_form(input), expected) << testing::PrintToString(input);
    }
}

TEST(TextTest, FirstCharsCutsAtCodePoints) {
    EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_chars("h\xC3\xA9llo", 0), "");
    EXPECT_EQ(first_chars("h\xC3\xA9llo", 99), "h\xC3\xA9llo");
    EXPECT_EQ(first_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(first_chars("\xFF\xFF\xFF", 2), R + R);
    EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("\xE2\x82"
                         "A"),
              2u);
}

TEST(TextTest, AsciiHelpersLeaveEveryOtherByteAlone) {
    // Only A-Z change: non-ASCII bytes (here "Ä" and a lone 0xC4) and "@[`{" around the letters stay.
    EXPECT_EQ(ascii_lower("Content-TYPE @[`{ \xC3\x84 \xC4"), "content-type @[`{ \xC3\x84 \xC4");
    EXPECT_TRUE(equal_ignoring_ascii_case("Set-Cookie", "set-COOKIE"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4")); // "Ä" and "ä" are not ASCII
    EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
    EXPECT_FALSE(equal_ignoring_ascii_case("ab", "abc"));
    for (const char c : std::string("0123456789abcdefABCDEF")) {
        EXPECT_TRUE(is_hex_digit(c)) << c;
        EXPECT_EQ(kUpperHexDigits[static_cast<std::size_t>(hex_value(c))],
                  ascii_lower(c) == c ? std::toupper(c) : c)
            << c;
    }
    EXPECT_EQ(trim_ascii(" \t\f\r\nvalue \f\n"), "value");
    EXPECT_EQ(trim_ascii(" \tvalue\f", " \t"), "value\f");           // only the bytes asked for
    EXPECT_EQ(trim_ascii("\xC2\xA0a\xC2\xA0"), "\xC2\xA0a\xC2\xA0"); // no-break space is not ASCII
    EXPECT_EQ(trim_ascii(" \t "), "");
    for (const char c : std::string("gG/:@`\0 ", 8)) {
        EXPECT_FALSE(is_hex_digit(c)) << c;
        EXPECT_EQ(hex_value(c), -1) << c;
    }
}

TEST(TextTest, PercentAndFormDecoding) {
    struct Case {
        std::string input;
        std::string percent;
        std::string form;
    };
    const Case cases[] = {
        {"a%20b+c", "a b+c", "a b c"},
        {"%2B%2b+", "+++", "++ "},     // an encoded plus stays a plus in a form
        {"%41%4", "A%4", "A%4"},       // a "%" without two hex digits stays
        {"%zz%%41", "%zz%A", "%zz%A"}, // not hex, then a "%" before a valid sequence
        {"%00%FF", std::string("\0\xFF", 2), std::string("\0\xFF", 2)},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.percent) << c.input;
        EXPECT_EQ(form_decode(c.input), c.form) << c.input;
    }
}

} // namespace
