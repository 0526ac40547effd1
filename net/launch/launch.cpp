/*
 * Forwards to the file layer's function of the same name and attaches the path to any error it
 * returns.
 */
#include "net/launch/launch.hpp"

#include "core/fs/replace.hpp"

namespace tovrin_net::launch {

std::expected<void, NetError> move_aside(const std::filesystem::path& path, tovrin_core::fs::FileSystem& fs) {
    if (auto freed = tovrin_core::fs::move_aside(fs, path); !freed) {
        return std::unexpected(NetError::Io{path, std::move(freed.error())});
    }
    return {};
}

} // namespace tovrin_net::launch
