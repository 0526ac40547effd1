/*
 * Turns errno values, std::error_code values and plain texts into IoError, and renders them. An
 * error's number, when there is one, drives both the displayed suffix and the not-found test.
 */
#include "core/error/io_error.hpp"

#include "core/text/text.hpp"

#include <cerrno>
#include <cstring>

namespace tovrin_core::error {

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buf, sizeof buf);
    // The text is copied into the string here, before buf goes out of scope.
    return IoError{code, text};
}

IoError IoError::from_code(const std::error_code& code) {
    // On POSIX both categories carry errno values, so their numbers can be kept.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return from_errno(code.value());
    }
    return IoError{std::nullopt, code.message()};
}

IoError IoError::other(std::string message) {
    return IoError{std::nullopt, std::move(message)};
}

std::string IoError::display() const {
    if (!os_code) {
        return message;
    }
    return message + " (os error " + std::to_string(*os_code) + ")";
}

bool IoError::is_not_found() const {
    // An error without a number is never "not found", whatever its message says.
    return os_code && *os_code == ENOENT;
}

std::string FileError::display() const {
    return text::lossy_path(path) + ": " + error.display();
}

} // namespace tovrin_core::error
