#include "platform/folders.hpp"

#include <glib.h>

#include <cstdlib>

namespace tovrin_platform {

namespace {
std::optional<std::filesystem::path> non_empty(const char* dir) {
    if (dir == nullptr || *dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(dir);
}

// A folder named by the environment counts only when its path is absolute, as the desktop libraries
// treat their variables: a relative one would move with the working folder.
std::optional<std::filesystem::path> absolute(const char* dir) {
    auto path = non_empty(dir);
    if (!path || !path->is_absolute()) {
        return std::nullopt;
    }
    return path;
}
} // namespace

std::filesystem::path temp_dir() {
    if (auto tmp = absolute(std::getenv("TMPDIR"))) {
        return *tmp;
    }
    if (auto cache = absolute(g_get_user_cache_dir())) {
        return *cache;
    }
    return std::filesystem::path(g_get_home_dir()) / ".cache";
}

std::optional<std::filesystem::path> data_dir() {
    auto base = non_empty(g_get_user_config_dir());
    if (!base) {
        return std::nullopt;
    }
    return *base / kAppId;
}

std::optional<std::filesystem::path> log_dir() {
    auto base = non_empty(g_get_user_data_dir());
    if (!base) {
        return std::nullopt;
    }
    return *base / kAppId / "logs";
}

} // namespace tovrin_platform
