#include "launcher/settings/toml_guard.hpp"

#include <fmt/format.h>

namespace tovrin_launcher::settings {

namespace {

bool is_ascii(char ch) {
    return static_cast<unsigned char>(ch) < 0x80;
}

bool is_bare_key_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
}

bool is_blank_or_break(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

std::string refusal(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return fmt::format("Error while parsing: unexpected character '{}' (at line {}, column {})",
                       text.substr(at, end - at), line, column);
}

} // namespace

std::optional<std::string> refuse_unsafe_toml(std::string_view text) {
    enum class In { Plain, Comment, Basic, MultiBasic, Literal, MultiLiteral };
    In in = In::Plain;
    bool line_start = true; // only blanks since the last line break
    // Whether a string may start at the next character: at a line's start, after "=", ",", "{", "." or
    // after an array's "[" that itself stood where a value may start (an array spans lines).
    bool expecting = true;
    std::size_t i = 0;
    // After text the parser reads differently from this scan (a quote where no string may start, a
    // string broken by a line break), no non-ASCII character anywhere is let through.
    const auto strict_from = [&](std::size_t from) -> std::optional<std::string> {
        for (std::size_t j = from; j < text.size(); ++j) {
            if (!is_ascii(text[j])) {
                return refusal(text, j);
            }
        }
        return std::nullopt;
    };
    const auto starts = [&](std::string_view token) { return text.substr(i).starts_with(token); };
    while (i < text.size()) {
        const char ch = text[i];
        switch (in) {
        case In::Plain:
            if (!is_ascii(ch)) {
                return refusal(text, i);
            }
            if (ch == '[' && line_start) {
                // A table header: the parser takes the first character of its key for a key's without
                // looking.
                std::size_t next = i + 1;
                const bool array_of_tables = next < text.size() && text[next] == '[';
                next += array_of_tables ? 1 : 0;
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
                    ++next;
                }
                // "[ [" is refused by the parser itself; "[[ [" is not.
                const bool bracket_ok = next < text.size() && text[next] == '[' && !array_of_tables;
                if (next < text.size() && !is_bare_key_char(text[next]) && text[next] != '"' &&
                    text[next] != '\'' && text[next] != ']' && !bracket_ok) {
                    return refusal(text, next);
                }
            }
            if ((ch == '"' || ch == '\'') && !expecting) {
                return strict_from(i);
            }
            line_start = ch == '\n' || ((ch == ' ' || ch == '\t') && line_start);
            if (ch == '\n' || ch == '\r') {
                expecting = true;
            } else if (ch != ' ' && ch != '\t') {
                expecting =
                    std::string_view("=,{.").find(ch) != std::string_view::npos || (ch == '[' && expecting);
            }
            if (ch == '#') {
                in = In::Comment;
            } else if (starts("\"\"\"")) {
                in = In::MultiBasic;
                i += 2;
            } else if (starts("'''")) {
                in = In::MultiLiteral;
                i += 2;
            } else if (ch == '"') {
                in = In::Basic;
            } else if (ch == '\'') {
                in = In::Literal;
            }
            ++i;
            break;
        case In::Comment:
            in = ch == '\n' ? In::Plain : In::Comment;
            line_start = ch == '\n';
            expecting = expecting || line_start;
            ++i;
            break;
        case In::Basic:
            if (ch == '\\') {
                i += 2; // the escaped character never ends the string
            } else if (ch == '\n') {
                return strict_from(i);
            } else {
                in = ch == '"' ? In::Plain : In::Basic;
                ++i;
            }
            break;
        case In::Literal:
            if (ch == '\n') {
                return strict_from(i);
            }
            in = ch == '\'' ? In::Plain : In::Literal;
            ++i;
            break;
        case In::MultiBasic:
            if (ch == '\\') {
                // The parser asks whether the characters after a backslash (and after the blanks and line
                // breaks of a line-ending backslash) are white space.
                const std::size_t escaped = ++i;
                while (i < text.size() && is_blank_or_break(text[i])) {
                    ++i;
                }
                if (i < text.size() && !is_ascii(text[i])) {
                    return refusal(text, i);
                }
                if (i == escaped) {
                    ++i; // the escaped character never ends the string
                }
            } else if (starts("\"\"\"")) {
                // Up to two more quotes still belong to the string.
                i += 3;
                while (i < text.size() && text[i] == '"') {
                    ++i;
                }
                in = In::Plain;
            } else {
                ++i;
            }
            break;
        case In::MultiLiteral:
            if (starts("'''")) {
                i += 3;
                while (i < text.size() && text[i] == '\'') {
                    ++i;
                }
                in = In::Plain;
            } else {
                ++i;
            }
            break;
        }
    }
    return std::nullopt;
}

} // namespace tovrin_launcher::settings
