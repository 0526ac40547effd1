/*
 * Builds the text of settings.toml from a settings record, appending to one string from top to
 * bottom. `render_settings` fixes the order of keys and tables; `line` and `header` add the
 * punctuation and pass each key through `toml_key`, while values arrive already rendered.
 * `toml_string` looks through the whole value before it picks a form, so a path can keep its
 * backslashes unescaped. Nothing is kept between calls, and the record is neither changed nor
 * checked against its limits.
 */
#include "launcher/settings/settings.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace tovrin_launcher::settings {

namespace text = tovrin_core::text;
namespace env = tovrin_core::env;
namespace portal = tovrin_core::portal;
namespace scope = tovrin_core::scope;
using dto::Window;

namespace {

// Takes an unsigned byte: as a negative `char`, a UTF-8 byte such as 0xC3 would pass the `< 0x20`
// test. Tab and line feed count as controls here, so code that allows them tests for them itself.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    default:
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        return;
    }
}

// A basic string body with every escape it needs.
std::string escaped_basic(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control(c) || c == '"' || c == '\\') {
            append_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

// A multi-line basic string body: line feeds stay, a double quote is escaped only as the third of a run.
std::string escaped_multiline_basic(std::string_view text) {
    std::string out;
    // Quotes since the last escape or other character: five in a row become `""\"""`. At most two
    // unescaped ones can therefore stand before the closing delimiter, which TOML allows.
    int quotes = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            ++quotes;
            if (quotes == 3) {
                out += "\\\"";
                quotes = 0;
            } else {
                out += ch;
            }
            continue;
        }
        quotes = 0;
        // Tested before `is_control`, which would turn the line break into an escape. A carriage
        // return does take that path.
        if (c == '\n') {
            out += ch;
        } else if (is_control(c) || c == '\\') {
            append_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string tabs_escaped(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (ch == '\t') {
            out += "\\t";
        } else {
            out += ch;
        }
    }
    return out;
}

// A string value in the first form that holds it: basic, literal, multi-line basic, multi-line literal,
// escaped basic.
std::string toml_string(std::string_view raw) {
    // The file must stay UTF-8 whatever a caller put into the record.
    const std::string owned = text::is_valid_utf8(raw) ? std::string() : text::lossy_utf8(raw);
    // An empty `owned` means that `raw` was fine as it is. Otherwise the view looks into `owned`,
    // which must live as long as it does.
    const std::string_view value = owned.empty() ? raw : std::string_view(owned);

    bool double_quote = false;
    bool single_quote = false;
    bool backslash = false;
    bool line_feed = false;
    bool other_control = false; // a control character other than tab and line feed
    bool three_double = false;
    bool three_single = false;
    int double_run = 0;
    int single_run = 0;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Any other character ends a run, so `""a"` never counts as three.
        double_run = c == '"' ? double_run + 1 : 0;
        single_run = c == '\'' ? single_run + 1 : 0;
        three_double = three_double || double_run >= 3;
        three_single = three_single || single_run >= 3;
        double_quote = double_quote || c == '"';
        single_quote = single_quote || c == '\'';
        backslash = backslash || c == '\\';
        line_feed = line_feed || c == '\n';
        other_control = other_control || (is_control(c) && c != '\t' && c != '\n');
    }
    // TOML drops a line break right after an opening triple delimiter; without this extra one, a
    // value starting with a line feed would lose it.
    const std::string lead = line_feed ? "\n" : "";
    if (!double_quote && !backslash && !line_feed && !other_control) {
        return "\"" + tabs_escaped(value) + "\"";
    }
    // Literal strings have no escapes: `C:\Games` is written as `'C:\Games'`, but a single quote
    // inside could not be expressed.
    if (!single_quote && !line_feed && !other_control) {
        return "'" + std::string(value) + "'";
    }
    // For mixed quotes such as `it's "on" now`, which neither single-line form above can hold.
    if (!other_control && !backslash && !three_double) {
        return "\"\"\"" + lead + tabs_escaped(value) + "\"\"\"";
    }
    // Takes what the previous form refuses, a backslash or three double quotes in a row: `C:\it's`
    // becomes `'''C:\it's'''`.
    if (!other_control && !three_single) {
        return "'''" + lead + std::string(value) + "'''";
    }
    if (line_feed) {
        return "\"\"\"\n" + escaped_multiline_basic(value) + "\"\"\"";
    }
    return "\"" + escaped_basic(value) + "\"";
}

// TOML keys cannot be multi-line strings, so there are fewer forms than for values. A dot is not a
// bare character: an unquoted host name would be read as nested tables. An empty key comes out as
// `""`.
std::string toml_key(std::string_view raw) {
    const std::string owned = text::is_valid_utf8(raw) ? std::string() : text::lossy_utf8(raw);
    const std::string_view key = owned.empty() ? raw : std::string_view(owned);
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_';
    });
    if (bare) {
        return std::string(key);
    }
    const bool special = key.find_first_of("\\\"") != std::string_view::npos;
    const bool single_quote = key.find('\'') != std::string_view::npos;
    const bool control = std::any_of(key.begin(), key.end(),
                                     [](char ch) { return is_control(static_cast<unsigned char>(ch)); });
    if (special && !single_quote && !control) {
        return "'" + std::string(key) + "'";
    }
    return "\"" + escaped_basic(key) + "\"";
}

// Two or more items go on lines of their own, each with a comma; TOML allows the trailing one in
// arrays.
std::string toml_array(const std::vector<std::string>& items) {
    if (items.empty()) {
        return "[]";
    }
    if (items.size() == 1) {
        return "[" + toml_string(items.front()) + "]";
    }
    std::string out = "[\n";
    for (const auto& item : items) {
        out += "    " + toml_string(item) + ",\n";
    }
    out += "]";
    return out;
}

const char* toml_bool(bool value) {
    return value ? "true" : "false";
}

// The value is appended as it stands, so it must already be valid TOML.
void line(std::string& out, std::string_view key, std::string_view value) {
    out += toml_key(key);
    out += " = ";
    out += value;
    out += '\n';
}

// Parts are quoted one by one before joining, so a dot inside a part adds no level: "profiles" and
// "a.b" give `[profiles."a.b"]`.
void header(std::string& out, std::initializer_list<std::string_view> path) {
    out += "\n[";
    bool first = true;
    for (const auto key : path) {
        if (!first) {
            out += '.';
        }
        first = false;
        out += toml_key(key);
    }
    out += "]\n";
}

} // namespace

std::string render_settings(const Settings& settings) {
    std::string out;
    // These keys must precede the first header, because TOML assigns a key to the last header
    // above it.
    line(out, "contentRoot", toml_string(settings.content_root));
    line(out, "env", toml_string(env::name(settings.env)));
    line(out, "lang", toml_string(portal::lang_code(settings.lang)));
    line(out, "scope", toml_string(scope::name(settings.scope)));
    line(out, "parallel", std::to_string(settings.parallel));
    line(out, "fastStreaming", toml_bool(settings.fast_streaming));
    line(out, "hideOnLaunch", toml_bool(settings.hide_on_launch));
    line(out, "importOffered", toml_bool(settings.import_offered));

    header(out, {"window"});
    line(out, "mode", toml_string(dto::mode_name(settings.window.mode)));
    // In any other mode the record's width and height do not reach the file.
    if (settings.window.mode == Window::Mode::Windowed) {
        line(out, "width", std::to_string(settings.window.width));
        line(out, "height", std::to_string(settings.window.height));
    }

    if (settings.profiles.empty()) {
        header(out, {"profiles"});
    }
    for (const auto& [environment, profile] : settings.profiles) {
        const std::string_view name = env::name(environment);
        header(out, {"profiles", name});
        // The profile's own keys come before its sub-tables; after the `accountIds` header,
        // `lastWorld` would be read as an account id.
        line(out, "accounts", toml_array(profile.accounts));
        if (profile.last_account) {
            line(out, "lastAccount", toml_string(*profile.last_account));
        }
        if (profile.last_world) {
            line(out, "lastWorld", toml_string(*profile.last_world));
        }
        // This header and the `gameServers` one are written even when their maps are empty, so
        // both tables exist for every profile in the file.
        header(out, {"profiles", name, "accountIds"});
        for (const auto& [user, id] : profile.account_ids) {
            line(out, user, std::to_string(id));
        }
        header(out, {"profiles", name, "gameServers"});
        for (const auto& [host, address] : profile.game_servers) {
            line(out, host, toml_string(address));
        }
    }
    return out;
}

} // namespace tovrin_launcher::settings
