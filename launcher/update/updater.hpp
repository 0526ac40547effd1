// The launcher's self-update: asks the update endpoint for the newest release, and installs one by
// downloading its installer, checking the installer's minisign signature against the configured public
// key (the signature's trusted comment must name the release's version), saving it and starting it
// through the system's processes. Nothing is started unless the check passed. The endpoint and the key
// are build settings that the network settings may replace; without either the updater cannot be built.
//
//   auto updater = update::build_updater(services, temp_dir);
//   auto newer = co_await update::check_for_update(*updater, executor, services);   // none: current
//   if (newer && *newer) co_await update::install_update(*updater, **newer, executor, services);
#pragma once

#include "core/runtime/runtime.hpp"
#include "launcher/update/minisign.hpp"
#include "launcher/update/release.hpp"
#include "net/services/services.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovrin_launcher::update {

inline constexpr std::string_view kLogTarget = "tovrin_launcher::update";
// The most an installer may hold.
inline constexpr std::uint64_t kInstallerCap = 268435456;
// The installer's argument for an install that shows its progress and asks nothing.
inline constexpr std::string_view kPassiveArgument = "/passive";
// The self-updater's refusal of a signature that does not state its version.
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

struct Updater {
    std::string endpoint;
    PublicKey key;
    Version current;
    std::filesystem::path download_dir; // where installers are saved before they start
};

// From the network settings of `services`; the error says what is missing or unreadable.
[[nodiscard]] std::expected<Updater, std::string>
build_updater(const tovrin_net::services::Services& services, std::filesystem::path download_dir);

// The newest release when it is newer than this launcher, nothing when it is not (or the server has
// none), or why the check failed.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<std::optional<Release>, std::string>>
check_for_update(Updater updater, tovrin_core::runtime::Executor ex,
                 const tovrin_net::services::Services& services);

// Downloads the release's installer, verifies it, saves it and starts it; or why not.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<void, std::string>>
install_update(Updater updater, Release release, tovrin_core::runtime::Executor ex,
               const tovrin_net::services::Services& services);

// Nothing when the signature text verifies the installer for the release's version, else why not.
[[nodiscard]] std::expected<void, std::string> verify_installer(const PublicKey& key, const Release& release,
                                                                std::string_view installer);

// The name the installer is saved under: the last segment of its address when that is a plain file name,
// else a fixed one.
[[nodiscard]] std::string installer_file_name(std::string_view url);

} // namespace tovrin_launcher::update
