/*
 * Turns the bytes of an answer into UTF-8 text. The main path runs from decode_body, which looks
 * for a byte-order mark and then for a charset label, through the label table to one encoding
 * name, and on to decode_as, which picks the decoder for that name. A few encodings are decoded
 * here from small tables or plain arithmetic; the rest go to an ICU converter, whose UTF-16 result
 * passes through the UTF-16 decoder used for bodies. Encoding names are compared exactly, so the
 * spelling in the label table, in decode_as and in the ICU name map must agree. Bytes that cannot
 * be decoded become U+FFFD or fall back to a lossy UTF-8 reading, and no error is reported.
 */
#include "net/http/charset.hpp"

#include "core/text/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace tovrin_net::http {

using tovrin_core::text::append_utf8;

namespace {

struct LabelGroup {
    // The exact, case-sensitive key that decode_as, icu_name and decode_icu compare with; the
    // labels beside it are matched ignoring ASCII case.
    std::string_view encoding;
    std::initializer_list<std::string_view> labels;
};

// The labels of the WHATWG Encoding Standard.
const std::array<LabelGroup, 40>& label_groups() {
    // Built once, on the first call, and constant afterwards. The views point at string literals,
    // so an encoding name taken from here stays valid for the whole program. The array size is
    // fixed at 40: a further group needs a larger number here and in the return type, while a
    // removed one would leave an empty group at the end.
    static const std::array<LabelGroup, 40> groups{{
        {"UTF-8",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
          "l2", "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
          "l3", "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
          "l4", "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
          "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
          "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
          "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
          "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    }};
    return groups;
}

// ICU's converter for the encodings that are not decoded here.
std::string_view icu_name(std::string_view encoding) {
    // Only names that ICU should open under another name are listed; GBK shares the gb18030
    // converter because gb18030 extends it.
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"IBM866", "ibm-866"},        {"ISO-8859-8-I", "ISO-8859-8"},
        {"KOI8-R", "ibm-878"},        {"KOI8-U", "ibm-1168"},
        {"GBK", "gb18030"},           {"Big5", "Big5-HKSCS"},
        {"Shift_JIS", "windows-31j"}, {"EUC-KR", "windows-949"},
    };
    for (const auto& [name, icu] : names) {
        if (name == encoding) {
            return icu;
        }
    }
    // A name without an entry, such as "EUC-JP", is handed to ICU unchanged.
    return encoding;
}

// Only the bytes 0x80 to 0x9F differ from Latin-1, so the table covers those 32 and every other
// byte is its own code point: 0x80 gives high[0], U+20AC, while 0xE9 gives U+00E9. The five bytes
// without a character (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control code of the same value, so
// no byte yields U+FFFD.
std::string decode_windows_1252(std::string_view bytes) {
    static constexpr char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // A lower bound only: a byte from 0x80 up takes two or three bytes in UTF-8, and the string
    // then grows.
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Plain char may be signed; without the cast a byte such as 0x80 would be negative and
        // miss the range test.
        const auto b = static_cast<unsigned char>(ch);
        append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
    }
    return out;
}

// Debian's ICU data has no ISO-8859-16 converter: its upper half, from 0xA0 (the lower half is ASCII and
// the C1 controls, byte for byte).
std::string decode_iso_8859_16(std::string_view bytes) {
    static constexpr char16_t upper[96] = {
        0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
        0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
        0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
        0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
        0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
        0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // The byte 0xA4 gives upper[4], U+20AC; 0x41 is below 0xA0 and stays U+0041.
        append_utf8(out, b >= 0xA0 ? upper[b - 0xA0] : b);
    }
    return out;
}

// Reads two bytes at a time and holds a high surrogate back in `lead` until the next unit shows
// whether it is half of a pair. An unpaired surrogate of either kind becomes U+FFFD, so the output
// never contains an encoded surrogate.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead;
    const auto unit_at = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 0x20 0xAC are U+20AC in big-endian order; little-endian text stores the same
        // unit as 0xAC 0x20.
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // Written as i + 1 < size because unit_at reads two bytes; this also holds for an empty body,
    // where size - 1 would wrap around.
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = unit_at(i);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Ten bits come from each half: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = U+1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The held surrogate had no partner. The current unit is not consumed with it but goes
            // on to the tests below, so 0xD83D 0x0041 gives U+FFFD and then "A", and a second high
            // surrogate can still start a pair.
            out += tovrin_core::text::kReplacement;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += tovrin_core::text::kReplacement;
        } else {
            append_utf8(out, unit);
        }
    }
    // Input that ends inside a character: a high surrogate still waiting, an odd last byte, or
    // both together give a single U+FFFD.
    if (lead || i < bytes.size()) {
        out += tovrin_core::text::kReplacement;
    }
    return out;
}

// What ICU's converters leave out of the WHATWG decoders: in GBK and gb18030 a lone 0x80 is the euro sign.
struct Substitutions {
    // Set by decode_icu from the encoding's WHATWG name, since GBK and gb18030 use the same ICU
    // converter.
    bool euro_for_0x80 = false;
};

// Called by ICU for each byte sequence it cannot convert; it writes one UTF-16 unit in its place,
// so conversion goes on instead of stopping.
void substitute_replacement(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                            int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) {
        return; // reset, close, clone: nothing to write
    }
    const auto* substitutions = static_cast<const Substitutions*>(context);
    // The length test limits this to a 0x80 that ICU reports by itself; a longer bad sequence that
    // starts with 0x80 becomes U+FFFD.
    const bool euro =
        substitutions->euro_for_0x80 && length == 1 && static_cast<unsigned char>(bytes[0]) == 0x80;
    const UChar replacement = euro ? 0x20AC : 0xFFFD;
    *status = U_ZERO_ERROR;
    // ICU enters the callback with the conversion error in status, and its functions do nothing
    // while status holds a failure. It must therefore be cleared before this call, or nothing
    // would be written and the conversion would end there.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// Converts the whole body in one call to UTF-16 and then to UTF-8. If ICU has no converter of that
// name, or the conversion fails, the bytes are read as lossy UTF-8 instead.
std::string decode_icu(std::string_view bytes, std::string_view encoding) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name(icu_name(encoding));
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !conv) {
        return tovrin_core::text::lossy_utf8(bytes);
    }
    // ICU keeps only the pointer to this object, so it must live until the conversion below is
    // done.
    const Substitutions substitutions{.euro_for_0x80 = encoding == "GBK" || encoding == "gb18030"};
    ucnv_setToUCallBack(conv.get(), &substitute_replacement, &substitutions, nullptr, nullptr, &status);
    // Room for two units per byte and 16 more; if that were too little, ucnv_toUChars would report
    // an overflow and the fallback below would apply.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    const int32_t n =
        ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) {
        return tovrin_core::text::lossy_utf8(bytes);
    }
    // Drops the unused tail, which would otherwise come out as NUL characters.
    units.resize(static_cast<std::size_t>(n));
    if (encoding == "IBM866" || encoding == "Shift_JIS") {
        // ICU's IBM tables rotate three control bytes (0x1A, 0x1C, 0x7F); the WHATWG decoders keep every
        // ASCII byte as itself. No other byte of these encodings gives those code points.
        for (char16_t& u : units) {
            // The three cases form one expression on the old value, so a unit is changed at most
            // once; separate assignments would turn 0x7F into 0x1C and then into 0x1A.
            u = u == 0x1C ? 0x1A : u == 0x7F ? 0x1C : u == 0x1A ? 0x7F : u;
        }
    }
    // The units are laid out low byte first whatever the machine's byte order, to match the
    // little-endian decode below: U+20AC becomes 0xAC 0x20. Going through decode_utf16 joins
    // surrogate pairs and replaces stray ones.
    std::string bytes16;
    bytes16.reserve(units.size() * 2);
    for (const char16_t u : units) {
        bytes16.push_back(static_cast<char>(u & 0xFF));
        bytes16.push_back(static_cast<char>(u >> 8));
    }
    return decode_utf16(bytes16, false);
}

} // namespace

// Searches the groups in order, comparing each label. The returned view points into the static
// table, not into `label`, so it may outlive the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    label = tovrin_core::text::trim_ascii(label);
    for (const auto& group : label_groups()) {
        for (const auto candidate : group.labels) {
            if (tovrin_core::text::equal_ignoring_ascii_case(label, candidate)) {
                return group.encoding;
            }
        }
    }
    return std::nullopt;
}

// Walks the parts after the first semicolon and returns the first one named charset, so a later
// duplicate is ignored. For "text/html; charset=utf-8" the prefix up to the semicolon is removed,
// the rest is split at "=", and " charset" is trimmed before the comparison. An empty value gives
// an empty string, not nothing.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        content_type.remove_prefix(pos + 1);
        const auto end = content_type.find(';');
        const std::string_view param = content_type.substr(0, end);
        const auto eq = param.find('=');
        // A part without "=" is skipped, not taken as the end of the list.
        if (eq != std::string_view::npos) {
            const auto name = tovrin_core::text::trim_ascii(param.substr(0, eq));
            if (tovrin_core::text::equal_ignoring_ascii_case(name, "charset")) {
                auto value = tovrin_core::text::trim_ascii(param.substr(eq + 1));
                // The size test matters for a value that is a lone quote, which is both front and
                // back and must not count as a pair.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                return std::string(value);
            }
        }
        // `end` is counted from the already shortened view, which is what the next remove_prefix
        // needs; npos after the last part ends the loop.
        pos = end;
    }
    return std::nullopt;
}

// Encodings that need no ICU are tested first; any other name, even an unknown one, ends in
// decode_icu with its lossy fallback.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-8") {
        return tovrin_core::text::lossy_utf8(bytes);
    }
    if (encoding == "windows-1252") {
        return decode_windows_1252(bytes);
    }
    if (encoding == "ISO-8859-16") {
        return decode_iso_8859_16(bytes);
    }
    if (encoding == "UTF-16LE" || encoding == "UTF-16BE") {
        return decode_utf16(bytes, encoding == "UTF-16BE");
    }
    if (encoding == "replacement") {
        // A body in one of these encodings is not decoded at all: whatever its length, it becomes
        // a single U+FFFD, and only an empty body stays empty.
        return bytes.empty() ? std::string() : std::string(tovrin_core::text::kReplacement);
    }
    if (encoding == "x-user-defined") {
        std::string out;
        for (const char ch : bytes) {
            const auto b = static_cast<unsigned char>(ch);
            // The upper half moves into the private use area, so each byte can be recovered: 0x80
            // becomes U+F780 and 0xFF becomes U+F7FF.
            append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
        }
        return out;
    }
    return decode_icu(bytes, encoding);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    // The mark is tested before the Content-Type, so it wins over a declared charset. It is cut
    // off here because decode_as does not look for one: FF FE 41 00 leaves 41 00, which is "A".
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return decode_as(bytes.substr(3), "UTF-8");
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return decode_as(bytes.substr(2), "UTF-16BE");
    }
    if (bytes.starts_with("\xFF\xFE")) {
        return decode_as(bytes.substr(2), "UTF-16LE");
    }
    std::string_view encoding = "UTF-8";
    if (content_type) {
        if (auto label = charset_parameter(*content_type)) {
            // An unknown or empty label counts as no label. `label` is gone after this block, but
            // the view in `encoding` stays valid because it points at static text.
            encoding = encoding_for_label(*label).value_or("UTF-8");
        }
    }
    return decode_as(bytes, encoding);
}

} // namespace tovrin_net::http
