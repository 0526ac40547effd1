// The error of a file-system operation: the system's message and its error number, shown as
// "<system message> (os error N)". Errors that the operating system did not raise (a path holding NUL, a
// folder where a file must be) carry no number and show their message alone. `FileError` adds the file it
// happened to, for operations that touch more than one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tovrin_core::error {

struct IoError {
    std::optional<int> os_code; // errno value, when the operating system raised the error
    std::string message;        // the system's message for it, or our own text

    [[nodiscard]] static IoError from_errno(int code);
    [[nodiscard]] static IoError from_code(const std::error_code& code);
    [[nodiscard]] static IoError other(std::string message);

    [[nodiscard]] std::string display() const;
    [[nodiscard]] bool is_not_found() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

struct FileError {
    std::filesystem::path path;
    IoError error;

    // The path (lossily as UTF-8), ": " and the error.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const FileError&, const FileError&) = default;
};

} // namespace tovrin_core::error
