// Writes the front end's typed bindings module from the launcher's own description of its command
// surface. A developer's step run before the front end is built (the `export-bindings` build target runs
// it from the launcher's source folder); a normal start never writes the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin_launcher::bindings {

// Relative to the working directory: run from the launcher's folder of the source tree, the module lands
// in the front end's "src/lib".
inline constexpr std::string_view kBindingsPath = "../src/lib/bindings.ts";

// Renders the module and writes it to `path`, creating its folder and replacing an earlier file. The
// error is the generator's text (two types under one name, a type alias of itself) or the file system's.
[[nodiscard]] std::expected<void, std::string> export_bindings_to(const std::filesystem::path& path);

// `export_bindings_to(kBindingsPath)`.
[[nodiscard]] std::expected<void, std::string> export_bindings();

} // namespace tovrin_launcher::bindings
