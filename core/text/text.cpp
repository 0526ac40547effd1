/*
 * Checks, repairs, measures, trims, splits, quotes, lowercases and decodes text held as UTF-8
 * bytes. The Unicode functions walk the bytes through one forward decoder, which reports
 * ill-formed parts by returning nothing; most first pass their input through a validity check that
 * swaps bad input for a lossy copy, so that later steps see whole code points. ICU supplies the
 * character properties and the case mapping. The percent, form and ASCII helpers at the end work
 * on single bytes and neither need nor check valid UTF-8.
 */
#include "core/text/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace tovrin_core::text {

namespace {

// Decodes the code point at `i` and advances `i` past it. On an ill-formed sequence, advances past its
// maximal subpart (the longest prefix that could still have become a well-formed sequence, at least one byte)
// and gives nothing.
std::optional<char32_t> decode_next(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // The caller must ensure `i` is below the size; the lead byte is read without a check.
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. The narrowed
    // `lo` after E0 and F0 rejects overlong forms in the same way.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F; // nothing above U+10FFFF
        }
    } else {
        ++i;
        return std::nullopt;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 1; n < len; ++n, ++k) {
        // Only the first continuation byte has a narrowed range.
        const std::uint8_t low = n == 1 ? lo : 0x80;
        const std::uint8_t high = n == 1 ? hi : 0xBF;
        if (k >= s.size() || byte(k) < low || byte(k) > high) {
            // `i` stops on the offending byte, which may itself start a character. For E2 82 41
            // the loop accepts 82 and fails on 41, so the two bytes before it count as one
            // ill-formed part and the next call gives 'A'.
            i = k;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

// The text itself when it is valid UTF-8, else its lossy conversion kept in `storage`.
std::string_view valid_view(std::string_view text, std::string& storage) {
    // The view points into either the argument or `storage`, so both must outlive it; callers keep
    // `storage` as a local beside the view.
    if (is_valid_utf8(text)) {
        return text;
    }
    storage = lossy_utf8(text);
    return storage;
}

bool is_printable(char32_t c) {
    // The plain space has to be let through first, since its own category, U_SPACE_SEPARATOR, is
    // refused below along with the other Unicode spaces.
    if (c == U' ') {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, nearly all of a table of contents, are passed over without a call per byte.
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!decode_next(bytes, i)) {
            return false;
        }
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        // Well-formed bytes are copied as they stand, and each ill-formed part gives one
        // replacement. ED A0 80, an encoded surrogate, gives three: A0 is out of range after ED,
        // and then A0 and 80 each fail as a lead byte.
        if (decode_next(bytes, i)) {
            out.append(bytes.substr(start, i - start));
        } else {
            out.append(kReplacement);
        }
    }
    return out;
}

std::string lossy_path(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string to_lower(std::string_view input) {
    std::string storage;
    const std::string_view text = valid_view(input, storage);
    if (text.empty()) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is the root locale: no Turkish or Lithuanian special cases.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // Lowercasing can lengthen text: U+0130 takes two bytes and becomes three. Ten of them are 20
    // bytes in and 30 out, within the 20 + 10 + 4 reserved here.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU calls do nothing when handed a failed status, so the overflow of the first attempt
        // must be cleared before the second.
        status = U_ZERO_ERROR;
        const int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the full length needed, so one retry is enough. That exact
            // size leaves no room for a terminator, which ICU reports as a warning, and U_FAILURE
            // does not count warnings.
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        if (U_FAILURE(status)) {
            break;
        }
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    // Only an allocation failure inside ICU gets here; the text unchanged is the least surprising answer.
    return std::string(text);
}

bool is_white_space(char32_t c) {
    // This is the Unicode White_Space property, so `trim` and `split_white_space` also act on
    // characters such as U+00A0 but not on the zero-width U+200B.
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string trim(std::string_view input) {
    std::string storage;
    const std::string_view text = valid_view(input, storage);
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decoding moves a copy, so `begin` stays in front of the first character that is to be
        // kept.
        std::size_t next = begin;
        const auto c = decode_next(text, next);
        if (!c || !is_white_space(*c)) {
            break;
        }
        begin = next;
    }
    // The decoder only runs forward, so the end is found by remembering where the last non-blank
    // character stopped. For " a b " `begin` is 1 and `end` becomes 2, then 4, giving "a b". Text
    // of blanks alone leaves both at the size and gives an empty string.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const auto c = decode_next(text, i);
        if (!c || !is_white_space(*c)) {
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_white_space(std::string_view input) {
    std::string storage;
    const std::string_view text = valid_view(input, storage);
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto c = decode_next(text, i);
        if (c && is_white_space(*c)) {
            // A run of blanks, or blanks at either end, adds no empty piece; blank input gives an
            // empty vector.
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // piece is gathered.
                current.clear();
            }
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

std::string quoted_form(std::string_view input) {
    std::string storage;
    const std::string_view text = valid_view(input, storage);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The dereference relies on `valid_view`: in well-formed text a decode that starts on a
        // character boundary gives a value.
        const char32_t c = *decode_next(text, i);
        switch (c) {
        case U'"':
            out.append("\\\"");
            break;
        case U'\\':
            out.append("\\\\");
            break;
        case U'\t':
            out.append("\\t");
            break;
        case U'\r':
            out.append("\\r");
            break;
        case U'\n':
            out.append("\\n");
            break;
        case U'\0':
            out.append("\\0");
            break;
        default:
            if (is_printable(c)) {
                out.append(text.substr(start, i - start));
            } else {
                out.append("\\u{");
                bool started = false;
                for (int shift = 20; shift >= 0; shift -= 4) {
                    const unsigned digit = (c >> shift) & 0xF;
                    if (digit != 0 || started || shift == 0) {
                        out.push_back(kHex[digit]);
                        started = true;
                    }
                }
                out.push_back('}');
            }
        }
    }
    out.push_back('"');
    return out;
}

std::size_t char_count(std::string_view input) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < input.size(); ++count) {
        // Input is not repaired first: an ill-formed part counts as one, just as it would become
        // one replacement in `lossy_utf8`.
        decode_next(input, i);
    }
    return count;
}

std::string first_chars(std::string_view input, std::size_t n) {
    std::string storage;
    const std::string_view text = valid_view(input, storage);
    std::size_t i = 0;
    // Counts code points, not bytes, so the cut never splits one. With n = 2, "héllo" gives "hé",
    // three bytes. A larger n than the text holds gives all of it.
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        decode_next(text, i);
    }
    return std::string(text.substr(0, i));
}

void append_utf8(std::string& out, char32_t c) {
    // The caller must pass a valid code point, as surrogates and values above U+10FFFF are not
    // checked. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2
    // 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the sign; anything else is copied literally, so
        // "%41%zz%4" gives "A%zz%4". Output is not scanned again: "%2541" gives "%41". The decoded
        // bytes need not form valid UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs are replaced before decoding, so that an escaped plus survives: "a+b%2Bc" gives
    // "a b+c". In the other order it would turn into a space.
    std::ranges::replace(spaced, '+', ' ');
    return percent_decode(spaced);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // `blanks` is a set of single bytes. A kept byte exists at this point, so the second search
    // finds one too: for " ab " the positions are 1 and 2, and the length is 2. The result is a
    // view into `text` and lives no longer than its bytes.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Sizes are compared first because `std::equal` is given no end for `b` and would read past it
    // if `a` were longer.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

} // namespace tovrin_core::text
