// Charset decoding: every encoding turns any bytes into valid UTF-8; a single-byte encoding gives one
// character per byte; the ASCII-compatible encodings keep plain ASCII as it is; UTF-8 and UTF-16 give back
// the text they encode; a byte-order mark wins over any declared charset. The input is a Content-Type value,
// a line feed, and the body (without a line feed, all of it is the body and no type is declared).
#include "core/text/text.hpp"
#include "net/http/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace http = tovrin_net::http;

namespace {

// The two flags pick which checks the fuzz loop makes for an encoding. With both false, as for
// ISO-2022-JP, only the validity of the decoded UTF-8 is tested there.
struct Encoding {
    std::string_view name;
    bool single_byte;
    bool ascii_compatible;
};

// Every encoding of the WHATWG Encoding Standard.
constexpr std::array<Encoding, 40> kEncodings{{
    {"UTF-8", false, true},         {"IBM866", true, true},         {"ISO-8859-2", true, true},
    {"ISO-8859-3", true, true},     {"ISO-8859-4", true, true},     {"ISO-8859-5", true, true},
    {"ISO-8859-6", true, true},     {"ISO-8859-7", true, true},     {"ISO-8859-8", true, true},
    {"ISO-8859-8-I", true, true},   {"ISO-8859-10", true, true},    {"ISO-8859-13", true, true},
    {"ISO-8859-14", true, true},    {"ISO-8859-15", true, true},    {"ISO-8859-16", true, true},
    {"KOI8-R", true, true},         {"KOI8-U", true, true},         {"macintosh", true, true},
    {"windows-874", true, true},    {"windows-1250", true, true},   {"windows-1251", true, true},
    {"windows-1252", true, true},   {"windows-1253", true, true},   {"windows-1254", true, true},
    {"windows-1255", true, true},   {"windows-1256", true, true},   {"windows-1257", true, true},
    {"windows-1258", true, true},   {"x-mac-cyrillic", true, true}, {"GBK", false, true},
    {"gb18030", false, true},       {"Big5", false, true},          {"EUC-JP", false, true},
    {"ISO-2022-JP", false, false},  {"Shift_JIS", false, true},     {"EUC-KR", false, true},
    {"replacement", false, false},  {"UTF-16BE", false, false},     {"UTF-16LE", false, false},
    {"x-user-defined", true, true},
}};

// Counts the bytes that lack the continuation form 10xxxxxx: of C3 A9 the first counts and the
// second does not, giving 1. This is a character count only for valid UTF-8, which the caller
// checks first.
std::size_t count_chars(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The UTF-16 form of valid UTF-8 text.
std::string utf16(std::string_view utf8, bool big_endian) {
    std::string out;
    // Appends one 16-bit unit. The value must be below 0x10000, since higher bits are lost in the
    // casts to char.
    const auto unit = [&](char32_t u) {
        const auto hi = static_cast<char>(u >> 8);
        const auto lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone decides the length, so the text must be valid: a stray continuation
        // byte would pass for a two-byte lead, and a cut-off sequence would send the loop below
        // past the end.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        // A code point beyond 16 bits needs a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, which gives D83D and DE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
        i += len;
    }
    return out;
}

void check_label(std::string_view label) {
    const auto encoding = http::encoding_for_label(label);
    // Arbitrary text is rarely a label, so an unknown one is no failure.
    if (!encoding) {
        return;
    }
    // Every encoding's name is one of its labels, and labels ignore ASCII case and surrounding blanks.
    std::string shouted = " \t" + std::string(label) + "\n";
    std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (http::encoding_for_label(*encoding) != encoding || http::encoding_for_label(shouted) != encoding) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lf = input.find('\n');
    // Only the first line feed splits the input. When it is the very first byte, the type is
    // declared but empty, which is a different case from no type at all.
    const std::optional<std::string_view> content_type =
        lf == std::string_view::npos ? std::nullopt : std::optional(input.substr(0, lf));
    const std::string_view body = lf == std::string_view::npos ? input : input.substr(lf + 1);

    const std::string decoded = http::decode_body(body, content_type);
    if (!tovrin_core::text::is_valid_utf8(decoded)) {
        std::abort();
    }
    // Decoding with no declared type is the reference: if the header changed the result, the mark
    // did not win.
    if (body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
        if (decoded != http::decode_body(body, std::nullopt)) {
            std::abort();
        }
    }
    if (content_type) {
        if (const auto label = http::charset_parameter(*content_type)) {
            check_label(*label);
        }
    }
    // The body doubles as a label, so the lookup also meets line feeds and inputs without a
    // Content-Type.
    check_label(body);

    // Escape, shift out and shift in switch character sets in ISO-2022 encodings, so a body
    // holding one does not count as plain ASCII. An empty body does.
    const bool plain_ascii = std::all_of(body.begin(), body.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != 0x1B && c != 0x0E && c != 0x0F;
    });
    const bool utf8 = tovrin_core::text::is_valid_utf8(body);
    for (const auto& encoding : kEncodings) {
        const std::string text = http::decode_as(body, encoding.name);
        if (!tovrin_core::text::is_valid_utf8(text)) {
            std::abort();
        }
        // A byte the encoding leaves unmapped must still yield a character, or the counts would
        // differ.
        if (encoding.single_byte && count_chars(text) != body.size()) {
            std::abort();
        }
        if (encoding.ascii_compatible && plain_ascii && text != body) {
            std::abort();
        }
    }
    if (utf8) {
        // The validity test guards this block because utf16 relies on it and invalid bytes could
        // not come back unchanged.
        if (http::decode_as(body, "UTF-8") != body ||
            http::decode_as(utf16(body, false), "UTF-16LE") != body ||
            http::decode_as(utf16(body, true), "UTF-16BE") != body) {
            std::abort();
        }
    }
    return 0;
}
