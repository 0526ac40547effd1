// The graphics options of a settings file: the attributes of the start tag of its one "Graphics" element.
// A small scanner finds that tag; reading takes only its attributes, and writing replaces only that tag, so
// every other byte of the file (the element's content and end tag included) stays as it was.
//
//   auto options = read_graphics_options(text);          // [{shadowquality, 2}, ...] or the error
//   auto changed = rewrite_graphics(text, new_options);   // the whole new text, or why it cannot be written
#pragma once

#include "launcher/dto/records.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::game_settings {

inline constexpr std::string_view kGraphicsElement = "Graphics";
inline constexpr std::size_t kMaxOptionName = 64;

// Where the element's start tag lies: from its "<" to just after its ">".
struct StartTag {
    std::size_t start = 0;
    std::size_t end = 0;
    bool self_closing = false; // ends with "/>", blanks between "/" and ">" allowed

    friend bool operator==(const StartTag&, const StartTag&) = default;
};

struct SettingsXmlError {
    enum class Case {
        MissingElement,   // subject: the element's name
        MalformedElement, // subject: the element's name
        InvalidName,      // subject: the option name refused for writing
        RepeatedName,     // subject: an option name given twice for writing
        UnstorableValue,  // subject: the option whose value holds what XML cannot store
    };
    Case kind = Case::MalformedElement;
    std::string subject;

    [[nodiscard]] std::string display() const;

    friend bool operator==(const SettingsXmlError&, const SettingsXmlError&) = default;
};

template <class T> using XmlResult = std::expected<T, SettingsXmlError>;

// The start tag of the "Graphics" element: the first "<Graphics" followed by white space, "/" or ">" (so
// "<GraphicsCard" is passed over) and closed by a ">" outside quotes. None when there is no such tag or its
// quotation never ends.
[[nodiscard]] std::optional<StartTag> find_start_tag(std::string_view text);

// Reads a start tag's attributes one by one, as XML attributes: a name, "=" and a quoted value in which the
// five predefined entities and character references are resolved. Names may not repeat.
class GraphicsAttributes {
  public:
    // `tag`: the start tag's bytes, "<" to ">".
    GraphicsAttributes(std::string_view tag, bool self_closing);

    // The next option; none at the end of the tag or at the first thing that cannot be read, after which
    // `malformed()` is true.
    [[nodiscard]] std::optional<dto::GameOption> next_graphics_option();
    [[nodiscard]] bool malformed() const { return malformed_; }

  private:
    std::optional<dto::GameOption> fail();

    std::string_view rest_;
    std::vector<std::string> names_;
    bool malformed_ = false;
};

// The options of the text's "Graphics" element in file order; an element without attributes gives none.
[[nodiscard]] XmlResult<std::vector<dto::GameOption>> read_graphics_options(std::string_view text);

// Whether a name may be written: 1 to 64 bytes, an ASCII letter or "_" first, then ASCII letters, digits
// and "_".
[[nodiscard]] bool is_valid_option_name(std::string_view name);

// A value as an attribute value between double quotes: "&", "<", ">", both quotes and carriage return are
// written as references; tab, line feed and everything else stay as they are.
[[nodiscard]] std::string escape_value(std::string_view value);

// The text with the "Graphics" start tag replaced by one that lists exactly `options`, in their order,
// self-closing when the old one was. Refused before anything is built: a name the rule refuses (the first
// one), a name given twice, a value XML cannot hold (not UTF-8, or a control character other than tab,
// line feed and carriage return), and a text without the element.
[[nodiscard]] XmlResult<std::string> rewrite_graphics(std::string_view text,
                                                      std::span<const dto::GameOption> options);

} // namespace tovrin_launcher::game_settings
