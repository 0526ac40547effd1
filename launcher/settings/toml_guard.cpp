#include "launcher/settings/toml_guard.hpp"

#include <fmt/format.h>

namespace tovrin_launcher::settings {

namespace {

bool is_ascii(char ch) {
    return static_cast<unsigned char>(ch) < 0x80;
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
    std::size_t i = 0;
    const auto starts = [&](std::string_view token) { return text.substr(i).starts_with(token); };
    while (i < text.size()) {
        const char ch = text[i];
        switch (in) {
        case In::Plain:
            if (!is_ascii(ch)) {
                return refusal(text, i);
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
            ++i;
            break;
        case In::Basic:
            if (ch == '\\') {
                i += 2; // the escaped character never ends the string
            } else {
                in = ch == '"' || ch == '\n' ? In::Plain : In::Basic;
                ++i;
            }
            break;
        case In::Literal:
            in = ch == '\'' || ch == '\n' ? In::Plain : In::Literal;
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
