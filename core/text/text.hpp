// Text helpers shared by every layer: lossy conversion of bytes and paths to UTF-8, a UTF-8 validity check,
// full Unicode lower-casing, trimming and splitting at Unicode white space, the quoted form used in error
// texts, and cutting a text to its first characters (code points, not bytes).
//
// ASCII helpers for protocol texts (header names, labels, host names), which compare ignoring ASCII case
// only, live here too.
//
// Texts are UTF-8 in std::string / std::string_view. Functions that take a text accept invalid UTF-8 too and
// treat it as its lossy conversion, so no input can make them fail.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_core::text {

// The replacement character U+FFFD, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, with one U+FFFD for every maximal invalid subpart (the Unicode "best practice" that
// WHATWG decoders follow: "\xE2\x82" becomes one U+FFFD, "\xFF\xFE" two).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A path's bytes as UTF-8 text, lossily.
[[nodiscard]] std::string lossy_path(const std::filesystem::path& path);

// Full Unicode lower-casing without a language (root locale): one code point may become several
// ("İ" U+0130 becomes "i̇"), and a capital sigma at the end of a word becomes "ς".
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without the Unicode white space at both ends (U+3000 and U+00A0 count as white space).
[[nodiscard]] std::string trim(std::string_view text);

// The pieces of the text between runs of Unicode white space; no empty pieces.
[[nodiscard]] std::vector<std::string> split_white_space(std::string_view text);

// The quoted form used in error texts: the text between double quotes, with a backslash before '"' and
// '\', tab, CR, LF and NUL as \t \r \n \0, and every other non-printable character (general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the plain space) as \u{hex}, the code point in lower-case
// hex.
[[nodiscard]] std::string quoted_form(std::string_view text);

// The number of characters (code points) of the text.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The text cut to its first `n` characters (code points, never inside one).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// Appends a code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

namespace detail {
// Each byte's hex digit value, or -1: digests are parsed by the hundred thousand on every sync, so a digit
// costs one load rather than a call and three range checks.
inline constexpr std::array<signed char, 256> kHexValues = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                              : -1);
    }
    return values;
}();
} // namespace detail

// The value of an ASCII hex digit (either case), or -1.
[[nodiscard]] constexpr int hex_value(char c) {
    return detail::kHexValues[static_cast<unsigned char>(c)];
}

// "%xx" sequences become their bytes; a "%" without two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);
// A form field's name or value ("application/x-www-form-urlencoded"): "+" is a space, then as above.
[[nodiscard]] std::string form_decode(std::string_view text);

[[nodiscard]] constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits of a byte in upper-case hexadecimal, as percent-encoding writes them.
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// ASCII letters lower-cased; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The WHATWG ASCII white space: tab, LF, FF, CR and space.
inline constexpr std::string_view kAsciiWhiteSpace = "\t\n\f\r ";

// The text without the given ASCII bytes at both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhiteSpace);

// Whether the texts are equal when ASCII letters are compared ignoring case.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace tovrin_core::text
