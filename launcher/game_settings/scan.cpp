/*
 * Decodes UTF-8 one character at a time and builds the white-space trimming on top of that.
 * decode_at is the base: a position past the end and damaged bytes both give no character, which
 * white_space_at turns into length 0, and that 0 is what stops the trimming loops. The XML tests
 * take code points that are already decoded.
 */
#include "launcher/game_settings/scan.hpp"

#include "core/text/text.hpp"

#include <cstdint>

namespace tovrin_launcher::game_settings {

std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    // Where char is signed, bytes from 0x80 up would be negative and the range tests below would
    // fail, hence the cast.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t len = 0;
    char32_t c = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + len > text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = pos + 1; k < pos + len; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each following byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives 0xE9.
        c = (c << 6) | (byte(k) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, ED A0 80 gives the surrogate
    // 0xD800, and F4 90 80 80 gives 0x110000.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{c, len};
}

std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto decoded = decode_at(text, pos);
    return decoded && tovrin_core::text::is_white_space(decoded->c) ? decoded->len : 0;
}

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (const std::size_t len = white_space_at(text, pos)) {
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
    for (;;) {
        // The last character starts at most three bytes before the end (white space never needs four).
        std::size_t len = 0;
        for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            // The character must fill the rest of the text exactly, so a shorter one further back
            // is not taken for the last.
            if (white_space_at(text, text.size() - back) == back) {
                len = back;
                break;
            }
        }
        if (len == 0) {
            return text;
        }
        text.remove_suffix(len);
    }
}

bool is_xml_name_start(char32_t c) {
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_xml_name_char(char32_t c) {
    return is_xml_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace tovrin_launcher::game_settings
