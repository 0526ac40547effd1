// How the Linux backend finds the program a process runs. A native program is named by the process's
// executable link. A script is run by its interpreter and a Windows program by Wine's loader: for those the
// program is the first or second word of the command line, a path relative to the process's working folder
// or, under Wine, a Windows path on one of Wine's drives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_platform::linux {

// Whether `path`'s file name equals `name` ignoring ASCII case.
[[nodiscard]] bool file_name_is(const std::filesystem::path& path, std::string_view name);

// A command-line word as a path of this system: a Windows path ("C:\dir\file", also "\??\C:\...") through
// Wine's drive folder (Z: is the root folder, any other drive is `wine_prefix`/dosdevices/<drive>:), a
// relative path below `cwd`. None for a Windows path of another drive when `wine_prefix` is empty.
[[nodiscard]] std::optional<std::filesystem::path> word_as_path(std::string_view word,
                                                                const std::filesystem::path& cwd,
                                                                const std::filesystem::path& wine_prefix);

// The program a process runs whose executable link is `exe`: `exe` when its file name is `name`, else the
// first of the first two command-line words that names a file called `name`.
[[nodiscard]] std::optional<std::filesystem::path>
program_named(std::string_view name, const std::filesystem::path& exe, const std::vector<std::string>& argv,
              const std::filesystem::path& cwd, const std::filesystem::path& wine_prefix);

} // namespace tovrin_platform::linux
