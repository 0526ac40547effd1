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
} // namespace

std::filesystem::path temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        return tmp;
    }
    return g_get_user_cache_dir();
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
