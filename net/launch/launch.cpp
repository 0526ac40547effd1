#include "net/launch/launch.hpp"

namespace tovrin_net::launch {

std::filesystem::path moved_aside_name(const std::filesystem::path& path, int slot) {
    auto name = path;
    name += "." + std::to_string(slot) + ".tovrin-old";
    return name;
}

std::expected<void, NetError> move_aside(const std::filesystem::path& path, tovrin_core::fs::FileSystem& fs) {
    auto removed = fs.remove_file(path);
    if (removed || removed.error().is_not_found()) {
        return {};
    }
    // The deletion's own error is not reported: what matters is whether the path can be freed at all.
    tovrin_core::error::IoError last = removed.error();
    for (int slot = 0; slot < kMoveAsideSlots; ++slot) {
        auto renamed = fs.rename(path, moved_aside_name(path, slot));
        if (renamed) {
            return {};
        }
        last = renamed.error();
    }
    return std::unexpected(NetError::Io{path, last});
}

} // namespace tovrin_net::launch
