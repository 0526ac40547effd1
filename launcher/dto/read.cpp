/*
 * Builds the reader's errors: their messages, key paths and display text.
 */
#include "launcher/dto/read.hpp"

namespace tovrin_launcher::dto::read {

std::string ReadError::display() const {
    std::string out = message + "\n";
    if (!keys.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i != 0) {
                out += '.';
            }
            out += keys[i];
        }
        out += "`\n";
    }
    return out;
}

Keys child(const Keys& keys, std::string_view key) {
    // Works on a copy, so sibling members can each extend the same parent path.
    Keys out = keys;
    out.emplace_back(key);
    return out;
}

std::unexpected<ReadError> fail(std::string message, Keys keys) {
    // The bare `unexpected` converts to whichever `Read<T>` the caller returns.
    return std::unexpected(ReadError{std::move(message), std::move(keys)});
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

// One element for a two-member record without default fields gives "invalid length 1, expected
// struct ... with 2 elements".
std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

} // namespace tovrin_launcher::dto::read
