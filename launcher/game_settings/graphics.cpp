/*
 * Scans a settings text as bytes and edits a single start tag in it. Both reading and rewriting
 * begin with find_start_tag, whose offsets decide what is parsed or replaced. Reading hands that
 * slice to a GraphicsAttributes object, which consumes it from the front, one attribute per call,
 * and remembers the names it has met. Its malformed flag has to be looked at after the last
 * option, since an empty result means either the end or a failure. Rewriting checks the options
 * first, then joins the text before the tag, a new tag and the text after it.
 */
#include "launcher/game_settings/graphics.hpp"

#include "core/text/text.hpp"
#include "launcher/game_settings/scan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovrin_launcher::game_settings {

namespace text = tovrin_core::text;
using Case = SettingsXmlError::Case;

std::string SettingsXmlError::display() const {
    switch (kind) {
    case Case::MissingElement:
        return fmt::format("the settings have no <{}> element", subject);
    case Case::MalformedElement:
        return fmt::format("the <{}> element is malformed", subject);
    case Case::InvalidName:
        return text::quoted_form(subject) + " is not a valid setting name";
    case Case::RepeatedName:
        return text::quoted_form(subject) + " is given more than once";
    case Case::UnstorableValue:
        return "the value of " + text::quoted_form(subject) +
               " holds a character that a settings file cannot store";
    }
    // The cases above all return; this gives the function a result for a kind outside the
    // enumeration.
    return {};
}

namespace {

constexpr std::string_view kOpening = "<Graphics";

SettingsXmlError element_error(Case kind) {
    return SettingsXmlError{kind, std::string(kGraphicsElement)};
}

// A character reference's number after "&#": decimal digits, or "x" and hexadecimal digits. Code point 0
// and what is no character (a surrogate, anything above U+10FFFF) are refused.
std::optional<char32_t> character_reference(std::string_view body) {
    const bool hex = body.starts_with('x');
    if (hex) {
        body.remove_prefix(1);
    }
    if (body.empty()) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (const char c : body) {
        // A character that is no digit in the chosen base becomes -1, so one test below refuses it
        // in both forms.
        const int digit = hex ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        // Testing after each digit keeps the sum from wrapping round: the value is at most
        // 0x10FFFF before a step, and 0x10FFFF * 16 + 15 still fits in 32 bits. Leading zeros do
        // no harm.
        if (value > 0x10FFFF) {
            return std::nullopt;
        }
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return value;
}

// An attribute value with its references resolved; none when one cannot be.
std::optional<std::string> resolve_references(std::string_view raw) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto amp = raw.find('&', i);
        // With no "&" left, amp is npos and the huge count is cut to what remains, so the tail is
        // copied before the loop ends.
        out.append(raw.substr(i, amp - i));
        if (amp == std::string_view::npos) {
            break;
        }
        const auto semicolon = raw.find(';', amp);
        if (semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        // The reference's body without "&" and ";". In "a&lt;b" amp is 1 and semicolon is 4, which
        // gives the two characters "lt".
        const auto ref = raw.substr(amp + 1, semicolon - amp - 1);
        const auto* entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                          [&](const auto& e) { return e.first == ref; });
        if (entity != std::end(kEntities)) {
            out += entity->second;
        } else if (ref.starts_with('#')) {
            const auto c = character_reference(ref.substr(1));
            if (!c) {
                return std::nullopt;
            }
            text::append_utf8(out, *c);
        } else {
            return std::nullopt;
        }
        // Scanning resumes behind the semicolon, so resolved text is never resolved again:
        // "&amp;lt;" becomes "&lt;", not "<".
        i = semicolon + 1;
    }
    return out;
}

std::size_t skip_xml_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is_xml_space(s[i])) {
        ++i;
    }
    return i;
}

// The end of the XML name that starts at `i`, or `i` when none does.
std::size_t xml_name_end(std::string_view s, std::size_t i) {
    bool first = true;
    // Bytes that do not decode end the name just like a character that names cannot hold. The
    // caller then finds something other than "=" there and fails.
    while (const auto decoded = decode_at(s, i)) {
        if (!(first ? is_xml_name_start(decoded->c) : is_xml_name_char(decoded->c))) {
            break;
        }
        i += decoded->len;
        first = false;
    }
    return i;
}

// Whether an XML document can hold the value: UTF-8 of characters XML allows.
bool storable(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        const auto decoded = decode_at(value, i);
        // The decode test must come first, as it also guarantees that the position moves on by at
        // least one byte.
        if (!decoded || !is_xml_char(decoded->c)) {
            return false;
        }
        i += decoded->len;
    }
    return true;
}

} // namespace

std::optional<StartTag> find_start_tag(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(kOpening, from);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t after = at + kOpening.size();
        if (after >= text.size()) {
            return std::nullopt;
        }
        // The text must go on after the name, and "/", ">" or white space must be what follows,
        // otherwise this is another element's tag.
        if (text[after] != '/' && text[after] != '>' && white_space_at(text, after) == 0) {
            from = after; // a longer name, such as GraphicsCard
            continue;
        }
        // Quotes and ">" are ASCII, and no byte of a longer UTF-8 sequence is ASCII, so bytes will do.
        char quote = 0;
        // An open quotation remembers which quote began it, so the other kind is plain content,
        // and so is a ">" inside. In <Graphics a="x>y'"> the tag ends at the last character.
        for (std::size_t i = after; i < text.size(); ++i) {
            const char c = text[i];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // The slice stops before the ">", so blanks between "/" and ">" are at its end and
                // are trimmed before the test.
                const bool self_closing = trim_end_white_space(text.substr(at, i - at)).ends_with('/');
                // The end offset is one past the ">", so end - start is the tag's length and the
                // text from end on is what follows the tag.
                return StartTag{at, i + 1, self_closing};
            }
        }
        return std::nullopt;
    }
}

// Cuts the tag down to the part after the element's name. That part remains a view into the
// caller's bytes, so they must outlive this object. A tag of the wrong shape sets the flag at
// once, and the first read then gives nothing.
GraphicsAttributes::GraphicsAttributes(std::string_view tag, bool self_closing) {
    if (tag.size() < 2 || tag.front() != '<' || tag.back() != '>') {
        malformed_ = true;
        return;
    }
    auto inner = tag.substr(1, tag.size() - 2);
    if (self_closing) {
        inner = trim_end_white_space(inner);
        // The slash would otherwise be left over as something that is not an attribute: "Graphics
        // a="1" /" has to end after the 1 and its quote, with only blanks allowed behind it.
        while (inner.ends_with('/')) {
            inner.remove_suffix(1);
        }
    }
    if (!inner.starts_with(kGraphicsElement)) {
        malformed_ = true;
        return;
    }
    rest_ = inner.substr(kGraphicsElement.size());
}

// Its empty result lets each failing check of the reader return in one step. The flag stays set,
// so later calls give nothing either.
std::optional<dto::GameOption> GraphicsAttributes::fail() {
    malformed_ = true;
    rest_ = {};
    return std::nullopt;
}

// Moves one index over white space, name, "=" and quoted value, and shortens the remaining view
// only on success. For a remainder of ' a="1"' the name is at 1, the opening quote at 3 and the
// closing one at 5, so the value is one character and six bytes are removed.
std::optional<dto::GameOption> GraphicsAttributes::next_graphics_option() {
    if (malformed_) {
        return std::nullopt;
    }
    std::size_t i = skip_xml_space(rest_, 0);
    // Testing for the end before testing for missing white space lets a tag without attributes, or
    // one with only blanks left, end normally.
    if (i == rest_.size()) {
        rest_ = {};
        return std::nullopt;
    }
    if (i == 0) {
        return fail(); // attributes are separated by white space
    }
    const std::size_t name_start = i;
    i = xml_name_end(rest_, i);
    if (i == name_start) {
        return fail();
    }
    const auto name = rest_.substr(name_start, i - name_start);
    i = skip_xml_space(rest_, i);
    if (i == rest_.size() || rest_[i] != '=') {
        return fail();
    }
    i = skip_xml_space(rest_, i + 1);
    if (i == rest_.size() || (rest_[i] != '"' && rest_[i] != '\'')) {
        return fail();
    }
    // The search is for the same quote character that opened the value, so a="it's" is read whole.
    const auto close = rest_.find(rest_[i], i + 1);
    if (close == std::string_view::npos) {
        return fail();
    }
    auto value = resolve_references(rest_.substr(i + 1, close - i - 1));
    // Names are compared as exact bytes, so "Shadow" and "shadow" are two different attributes.
    if (!value || std::find(names_.begin(), names_.end(), name) != names_.end()) {
        return fail();
    }
    names_.emplace_back(name);
    // The remainder now starts right behind the closing quote, which is how the next call notices
    // that a="1"b="2" lacks a separator.
    rest_.remove_prefix(close + 1);
    return dto::GameOption{std::string(name), std::move(*value)};
}

XmlResult<std::vector<dto::GameOption>> read_graphics_options(std::string_view text) {
    const auto tag = find_start_tag(text);
    if (!tag) {
        return std::unexpected(element_error(Case::MissingElement));
    }
    GraphicsAttributes attributes(text.substr(tag->start, tag->end - tag->start), tag->self_closing);
    std::vector<dto::GameOption> options;
    while (auto option = attributes.next_graphics_option()) {
        options.push_back(std::move(*option));
    }
    // Options read before the failure are dropped, so a caller gets the complete list or an error.
    if (attributes.malformed()) {
        return std::unexpected(element_error(Case::MalformedElement));
    }
    return options;
}

bool is_valid_option_name(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    return !name.empty() && name.size() <= kMaxOptionName && letter(name.front()) &&
           std::all_of(name.begin() + 1, name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string escape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // An XML reader turns a literal carriage return into a line feed, while one written as a
        // reference survives.
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

XmlResult<std::string> rewrite_graphics(std::string_view text, std::span<const dto::GameOption> options) {
    // This pass covers all names before the next one starts, so an invalid name is reported even
    // when an earlier option is repeated or has an unstorable value.
    for (const auto& option : options) {
        if (!is_valid_option_name(option.name)) {
            return std::unexpected(SettingsXmlError{Case::InvalidName, option.name});
        }
    }
    for (auto it = options.begin(); it != options.end(); ++it) {
        // The game would see the attribute twice, and the next read would call the element malformed.
        if (std::any_of(options.begin(), it, [&](const auto& earlier) { return earlier.name == it->name; })) {
            return std::unexpected(SettingsXmlError{Case::RepeatedName, it->name});
        }
        if (!storable(it->value)) {
            return std::unexpected(SettingsXmlError{Case::UnstorableValue, it->name});
        }
    }
    const auto tag = find_start_tag(text);
    if (!tag) {
        return std::unexpected(element_error(Case::MissingElement));
    }
    std::string out(text.substr(0, tag->start));
    out += kOpening;
    for (const auto& option : options) {
        out += ' ';
        out += option.name;
        out += "=\"";
        out += escape_value(option.value);
        out += '"';
    }
    // The element's content and end tag are copied unchanged, so the new tag has to close the same
    // way as the old one, or the elements would no longer match up.
    out += tag->self_closing ? " />" : ">";
    out += text.substr(tag->end);
    return out;
}

} // namespace tovrin_launcher::game_settings
