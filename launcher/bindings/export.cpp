/*
 * Renders the TypeScript module wholly in memory before touching the disk, so a faulty description
 * leaves an earlier file as it was, and turns each failing step into the text of its error.
 */
#include "launcher/bindings/export.hpp"

#include "core/fs/fs.hpp"
#include "launcher/bindings/bindings.hpp"

namespace tovrin_launcher::bindings {

std::expected<void, std::string> export_bindings_to(const std::filesystem::path& path) {
    auto module = render_typescript(bindings_builder(), kBindingsHeader);
    if (!module) {
        return std::unexpected(module.error());
    }
    auto& fs = tovrin_core::fs::real_fs();
    // A bare file name such as "bindings.ts" has an empty parent path, so there is no folder to
    // create.
    if (path.has_parent_path()) {
        if (auto made = fs.create_dirs(path.parent_path()); !made) {
            return std::unexpected(made.error().display());
        }
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(module->data());
    if (auto written = fs.write(path, tovrin_core::fs::ByteView(data, module->size())); !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

std::expected<void, std::string> export_bindings() {
    return export_bindings_to(std::filesystem::path(std::string(kBindingsPath)));
}

} // namespace tovrin_launcher::bindings
