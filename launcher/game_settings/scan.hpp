// Character-level scanning of a settings file's bytes: decoding one character, Unicode white space at the
// edges of a text or a tag, and the characters of XML names and of XML text. Bytes that do not decode are
// no character at all, so a damaged text is scanned without failing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovrin_launcher::game_settings {

struct Decoded {
    char32_t c = 0;
    std::size_t len = 0; // bytes
};

// The well-formed UTF-8 sequence that starts at `pos` (no surrogates, no overlong forms), if one does.
[[nodiscard]] std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

// The length in bytes of the white-space character that starts at `pos`, or 0 when none does.
[[nodiscard]] std::size_t white_space_at(std::string_view text, std::size_t pos);

// The text without its leading, or its trailing, Unicode white space.
[[nodiscard]] std::string_view trim_start_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text);

// XML's white space (space, tab, carriage return, line feed), which separates attributes.
[[nodiscard]] constexpr bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// XML 1.0's NameStartChar and NameChar.
[[nodiscard]] bool is_xml_name_start(char32_t c);
[[nodiscard]] bool is_xml_name_char(char32_t c);

// XML 1.0's Char: what a document can hold at all, as text or as a character reference.
[[nodiscard]] bool is_xml_char(char32_t c);

} // namespace tovrin_launcher::game_settings
