// The content sync (module tovrin_net::sync): `sync_content` brings one environment's cache, the folder
// "DSOClient" in the environment folder, in step with the content servers for a scope: the tables of
// contents and the required bundles (`Required`), every bundle (`Full`), or every bundle and every loose file
// that no cached bundle holds (`Complete`). A file comes from the cache itself, else from another cache on
// this machine (hard link), and only then from the mirrors. The caller reads the shared `SyncProgress` while
// the sync runs and may drop the sync at any time; what was written stays, never a half-written file under a
// final name.
//
//   auto progress = std::make_shared<SyncProgress>();
//   auto report = co_await sync_content(request, progress, services);     // SyncReport or NetError
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/sync/download.hpp"
#include "net/sync/records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace tovrin_net::sync {

// The two directories whose files are bundles.
inline constexpr std::string_view kRequiredBundles = "bundles/required";
inline constexpr std::string_view kOptionalBundles = "bundles/optional";
// The start of the error text for a root directory entry whose table path is not a content path.
inline constexpr std::string_view kUnusableDirectory =
    "the root table of contents lists an unusable directory: ";

// Stores the phase into the progress record, then logs "sync phase" with its name.
void sync_phase_event(SyncProgress& progress, SyncPhase phase);

// How many tables of contents load at once: the larger of 64 and max(parallel, 1) x max(mirrors, 1).
[[nodiscard]] std::size_t table_load_limit(std::uint64_t parallel, std::size_t mirrors);

// Syncs the request's environment cache for its scope; the report, or the error that ended the sync (what
// was already written stays). Single files that cannot be downloaded are not errors: they are the report's
// failures. The clock and the file system come from `services`, which must outlive the sync, including
// stores still running on blocking threads after an abort.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<SyncReport, NetError>>
sync_content(std::shared_ptr<const SyncRequest> request, std::shared_ptr<SyncProgress> progress,
             const services::Services& services);

} // namespace tovrin_net::sync
