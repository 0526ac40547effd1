/*
 * Finds the game's command line in a play page, turns it into a list of arguments and back into
 * text. parse_play_page drives the reading: it looks for a quoted literal in the scripts, falls
 * back to the page's text nodes, splits the result and then checks the required arguments one
 * after another. The first failure ends the work and names the argument concerned. The list
 * helpers keep the order of the arguments and share no state beyond the vector the caller passes
 * in.
 */
#include "net/portal/play_page.hpp"
#include "core/text/text.hpp"

#include "net/portal/portal.hpp"
#include "net/portal/selector.hpp"

#include <algorithm>
#include <cstdint>

namespace tovrin_net::portal {

using tovrin_core::text::append_utf8;

namespace {

// The trailing space belongs to the marker, so longer names such as "-sidx" are not found.
constexpr std::string_view kSid = "-sid ";

bool is_quote(char c) {
    return c == '"' || c == '\'' || c == '`';
}

using tovrin_core::text::is_hex_digit;

// Digits are left out on purpose of the split: "-5" is then a value and not the start of an
// argument.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A quote is escaped when an odd number of backslashes stands right before it.
bool is_escaped(std::string_view s, std::size_t at) {
    std::size_t backslashes = 0;
    // The comparison keeps the index from wrapping below zero at the start of the text. For a
    // quote after two backslashes the count is 2, so the quote is not escaped; after three it is.
    while (at > backslashes && s[at - 1 - backslashes] == '\\') {
        ++backslashes;
    }
    return backslashes % 2 == 1;
}

// The hexadecimal escape digits (a leading "+" accepted) as a Unicode scalar value.
std::optional<char32_t> escape_value(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        // Setting bit 0x20 turns A-F into a-f, so one subtraction serves both cases. "4F" gives 4,
        // then 4 * 16 + 15 = 79. decode_literal passes at most four digits, so the value cannot
        // overflow.
        value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // Surrogates are not scalar values, and pairs of them are not combined, so a literal with such
    // an escape is rejected by decode_literal.
    if (value >= 0xD800 && value <= 0xDFFF) {
        return std::nullopt;
    }
    return static_cast<char32_t>(value);
}

// The string literal that opens with the quote at `open`, decoded; nothing when it breaks off.
std::optional<std::string> decode_literal(std::string_view s, std::size_t open) {
    const char quote = s[open];
    std::string out;
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == quote) {
            return out;
        }
        // A bare line break ends the attempt for all three kinds of quote, in step with
        // find_command_literal, whose backward walk also stops at a line break.
        if (c == '\n') {
            return std::nullopt;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= s.size()) {
            return std::nullopt;
        }
        const char e = s[++i];
        if (e == 'n') {
            out.push_back('\n');
        } else if (e == 'r') {
            out.push_back('\r');
        } else if (e == 't') {
            out.push_back('\t');
        } else if (e == 'u' || e == 'x') {
            const std::size_t width = e == 'u' ? 4 : 2;
            // Here i stands on the letter, so the last digit is at i + width and must lie inside
            // the text.
            if (i + width >= s.size()) {
                return std::nullopt;
            }
            const auto value = escape_value(s.substr(i + 1, width));
            if (!value) {
                return std::nullopt;
            }
            append_utf8(out, *value);
            // Moves to the last digit; the loop's own increment then steps past it.
            i += width;
        } else {
            out.push_back(e);
        }
    }
    return std::nullopt;
}

// Wants hexadecimal groups of 8, 4, 4, 4 and 12 digits in either case, joined by dashes, with no
// braces around them.
bool is_uuid(std::string_view value) {
    constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
    std::size_t start = 0;
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        const auto dash = value.find('-', start);
        const bool last = g + 1 == kGroups.size();
        // A dash must follow each of the first four groups and must be missing after the fifth, so
        // too few and too many groups both fail here.
        if (last != (dash == std::string_view::npos)) {
            return false;
        }
        const std::string_view group = value.substr(start, last ? std::string_view::npos : dash - start);
        if (group.size() != kGroups[g] || !std::all_of(group.begin(), group.end(), is_hex_digit)) {
            return false;
        }
        start = dash + 1;
    }
    return true;
}

bool is_stream_root(std::string_view value) {
    constexpr std::string_view kScheme = "httpnz://";
    if (value.size() <= 8 || !value.starts_with(kScheme)) {
        return false;
    }
    // The host runs up to the first slash after the scheme. That slash is required, but the path
    // behind it may be empty and is not examined.
    const auto host_path = split_host_path(value.substr(kScheme.size()));
    return host_path && http::is_valid_host(host_path->first);
}

std::optional<std::uint32_t> parse_u32(std::string_view value) {
    const auto number = detail::parse_unsigned(value, UINT32_MAX);
    if (!number) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

} // namespace

std::optional<std::string> find_command_literal(std::string_view s) {
    // Occurrences that share an opening quote share its literal, so each literal is decoded once, and each
    // backward walk stops where the previous one started: the search stays linear in the text.
    std::size_t previous = std::string_view::npos;
    std::size_t previous_open = std::string_view::npos;
    std::size_t decoded_open = std::string_view::npos;
    for (std::size_t at = s.find(kSid); at != std::string_view::npos; at = s.find(kSid, at + 1)) {
        std::size_t open = std::string_view::npos;
        // Looks at the characters from at - 1 down to 0; the body does not run for a match at the
        // very start.
        for (std::size_t i = at; i-- > 0;) {
            // Reaching the previous match means there was no quote or line break in between, so
            // its result, even "no quote", holds for this one too.
            if (i == previous) {
                open = previous_open;
                break;
            }
            if (s[i] == '\n') {
                break;
            }
            if (is_quote(s[i]) && !is_escaped(s, i)) {
                open = i;
                break;
            }
        }
        // Recorded before the skip below, so the next walk can reuse a failed search as well.
        previous = at;
        previous_open = open;
        if (open == std::string_view::npos || open == decoded_open) {
            continue;
        }
        decoded_open = open;
        // A literal that breaks off is no reason to give up; the search goes on with the next
        // occurrence.
        auto literal = decode_literal(s, open);
        if (literal && literal->find(kSid) != std::string::npos) {
            return literal;
        }
    }
    return std::nullopt;
}

std::expected<std::vector<GameArg>, ArgError> split_game_args(std::string_view command_line) {
    std::vector<GameArg> args;
    std::size_t i = 0;
    while (i < command_line.size()) {
        while (i < command_line.size() && is_ascii_white_space(command_line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < command_line.size() && !is_ascii_white_space(command_line[i])) {
            ++i;
        }
        const std::string_view token = command_line.substr(start, i - start);
        // White space at the end of the text leads to an empty token, which must not be taken for
        // a value.
        if (token.empty()) {
            break;
        }
        if (token.size() >= 2 && token[0] == '-' && is_ascii_letter(token[1])) {
            args.push_back(GameArg{std::string(token.substr(1)), std::nullopt});
        } else if (!args.empty() && !args.back().value) {
            args.back().value = std::string(token);
        } else {
            return std::unexpected(ArgError::Stray{});
        }
    }
    return args;
}

std::expected<PlayPage, PageError> parse_play_page(std::string_view page) {
    static const portal::Selector scripts = portal::selector("script");

    const auto document = portal::Document::parse(page);
    std::optional<std::string> command_line;
    for (const auto script : document.select(scripts)) {
        std::string content;
        // The pieces are joined with nothing between them, so a literal that spans two of them
        // stays whole.
        portal::for_each_text(script, [&](std::string_view piece) { content += piece; });
        command_line = find_command_literal(content);
        if (command_line) {
            break;
        }
    }
    if (!command_line) {
        portal::for_each_text(document.root(), [&](std::string_view node_text) {
            // The callback has no way to stop the walk, so the first test makes it ignore the
            // nodes after the one that supplied the text.
            if (!command_line && node_text.find(kSid) != std::string_view::npos) {
                // Prefers a quoted literal inside the node and otherwise takes the node's whole
                // text as the command line.
                command_line = find_command_literal(node_text).value_or(std::string(node_text));
            }
        });
    }
    if (!command_line) {
        return std::unexpected(PageError::NoCommandLine{});
    }

    auto args = split_game_args(*command_line);
    if (!args) {
        return std::unexpected(PageError::Arg{std::move(args.error())});
    }
    if (args->empty()) {
        return std::unexpected(PageError::Arg{ArgError::Missing{"sid"}});
    }

    // A name that is absent and a name given without a value are both reported as missing. The
    // value is a copy, so the argument list stays intact until it is moved into the result.
    const auto value_of = [&](std::string_view name) -> std::expected<std::string, PageError> {
        auto value = game_arg_value(*args, name);
        if (!value) {
            return std::unexpected(PageError::Arg{ArgError::Missing{name}});
        }
        return std::move(*value);
    };
    const auto invalid = [](std::string_view name) {
        return std::unexpected(PageError::Arg{ArgError::Invalid{name}});
    };

    // From here the checks run in a fixed order, so with several bad arguments the error names the
    // first in this order, not the first on the page.
    const auto sid = value_of("sid");
    if (!sid) {
        return std::unexpected(sid.error());
    }
    if (!is_uuid(*sid)) {
        return invalid("sid");
    }
    const auto root_key_text = value_of("rootkey");
    if (!root_key_text) {
        return std::unexpected(root_key_text.error());
    }
    const auto root_key = parse_md5_hex(*root_key_text);
    if (!root_key) {
        return invalid("rootkey");
    }
    const auto root_url = value_of("rooturl");
    if (!root_url) {
        return std::unexpected(root_url.error());
    }
    if (!is_stream_root(*root_url)) {
        return invalid("rooturl");
    }
    const auto ip = value_of("ip");
    if (!ip) {
        return std::unexpected(ip.error());
    }
    // Asks for a colon and nothing more; neither half is examined here.
    if (!split_host_port(*ip)) {
        return invalid("ip");
    }
    const auto accid = value_of("accid");
    if (!accid) {
        return std::unexpected(accid.error());
    }
    // The number is checked and then dropped; accid reaches the caller as text in the argument
    // list.
    if (!parse_u32(*accid)) {
        return invalid("accid");
    }
    const auto instance_text = value_of("instanceid");
    if (!instance_text) {
        return std::unexpected(instance_text.error());
    }
    const auto instance_id = parse_u32(*instance_text);
    if (!instance_id) {
        return invalid("instanceid");
    }
    // The list is moved last, once no lookup needs it any more.
    return PlayPage{std::move(*args), *root_key, *instance_id};
}

std::optional<std::string> game_arg_value(const std::vector<GameArg>& args, std::string_view name) {
    const auto found =
        std::find_if(args.begin(), args.end(), [&](const GameArg& a) { return a.name == name; });
    if (found == args.end()) {
        return std::nullopt;
    }
    return found->value;
}

// Passing no value turns an existing argument into a bare flag. A replaced argument keeps its
// place in the list, while a new one goes to the end.
void set_game_arg(std::vector<GameArg>& args, std::string_view name, std::optional<std::string> value) {
    const auto found =
        std::find_if(args.begin(), args.end(), [&](const GameArg& a) { return a.name == name; });
    if (found != args.end()) {
        found->value = std::move(value);
    } else {
        args.push_back(GameArg{std::string(name), std::move(value)});
    }
}

void remove_game_args(std::vector<GameArg>& args, std::string_view name) {
    std::erase_if(args, [&](const GameArg& a) { return a.name == name; });
}

// Arguments that came from split_game_args survive the round trip, since their values hold no
// white space. A value set later with a space in it would be split apart again.
std::string join_game_args(const std::vector<GameArg>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) {
            out += ' ';
        }
        out += '-';
        out += arg.name;
        if (arg.value) {
            out += ' ';
            out += *arg.value;
        }
    }
    return out;
}

// Both halves are views into the argument's buffer, which must outlive them. "a/b/c" gives "a" and
// "b/c"; "a/" gives "a" and an empty path.
std::optional<std::pair<std::string_view, std::string_view>> split_host_path(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

// The first colon decides and the rest is kept whole: "h:80" gives "h" and "80", "h:" gives an
// empty port. The halves are views, as in split_host_path.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

} // namespace tovrin_net::portal
