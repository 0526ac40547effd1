// Per-user folders of the running system: the launcher's settings and log folders and the user's temporary
// folder. On Linux the temporary folder is $TMPDIR when set, else the user's cache folder: a folder of this
// user only, never the shared /tmp, so no other user can plant files in a cache found there.
#pragma once

#include <filesystem>
#include <optional>

namespace tovrin_platform {

inline constexpr const char* kAppId = "app.tovrin.launcher";

// The user's temporary folder, always an absolute path: a relative $TMPDIR is ignored.
[[nodiscard]] std::filesystem::path temp_dir();

// The per-user folder for the launcher's settings (the roaming application-data folder on Windows).
[[nodiscard]] std::optional<std::filesystem::path> data_dir();

// The per-user folder for the launcher's logs (the local application-data folder on Windows, then "logs").
[[nodiscard]] std::optional<std::filesystem::path> log_dir();

} // namespace tovrin_platform
