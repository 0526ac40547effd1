// The preparation task: brings the current environment's content up to date in the background and tells
// the page how far it has come. It reads the content version and the client manifest from the portal host,
// ranks the mirrors, installs the game client files, records what play needs (`PreparedClient`) and runs
// the sync, reporting stages as "prep" and counters as "progress" every 200 ms. At most one runs at a time:
// a restart aborts the running one first, and an aborted task emits nothing more.
#pragma once

#include "launcher/state/app_state.hpp"
#include "net/install/install.hpp"
#include "net/mirror/mirror.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovrin_launcher::state {

inline constexpr std::string_view kRootKeyPath = "/cdndata/__root.txt";
inline constexpr std::string_view kManifestPath = "/applet/gamemanifest.xml";

// Aborts the running preparation, forgets the prepared client and starts a new preparation.
void restart_preparation(const std::shared_ptr<AppState>& state);

// Aborts the running preparation and starts none.
void abort_preparation(AppState& state);

// Aborts the running preparation as `abort_preparation` does and waits until its task has ended, so that
// nothing of it is left running or in memory when the runtime stops. Blocks: never call it from a task of
// the runtime.
void end_preparation(AppState& state);

// The task's body: a settings snapshot, the work, and on failure "preparation failed" and a failed "prep".
// `generation` is the task's number in the preparation slot.
[[nodiscard]] tovrin_core::runtime::Task<void> run_preparation(std::shared_ptr<AppState> state,
                                                               std::uint64_t generation);

// What the content servers say: the ranked mirrors, the root key and the client manifest.
struct ContentServers {
    tovrin_net::mirror::Mirrors mirrors;
    tovrin_net::Md5Digest root_key;
    tovrin_net::install::ClientManifest manifest;
};

// The portal's launcher page, root key and game manifest, then the mirrors resolved, probed and ranked.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<ContentServers, tovrin_net::NetError>>
find_content_servers(std::shared_ptr<AppState> state, dto::Settings settings);

// The whole preparation for the settings snapshot; the last "prep" of a success is "ready".
[[nodiscard]] tovrin_core::runtime::Task<std::expected<void, tovrin_net::NetError>>
prepare_content(std::shared_ptr<AppState> state, std::uint64_t generation, dto::Settings settings);

// Stores the record as the latest one and emits it as "prep".
void emit_prep(AppState& state, dto::Prep prep);

// The same for the preparation task numbered `generation`: nothing when a later task was started (or the
// task aborted) meanwhile.
void emit_task_prep(AppState& state, std::uint64_t generation, dto::Prep prep);

// The latest "prep", or a connecting one for the settings' environment when none was emitted yet.
[[nodiscard]] dto::Prep prep_snapshot(AppState& state);

// The fastest usable mirror as the page shows it, none when every mirror failed.
[[nodiscard]] std::optional<dto::Mirror> shown_mirror(const tovrin_net::mirror::Mirrors& mirrors);

// "<count>+ files failed; the game fetches them itself".
[[nodiscard]] std::string format_failed_files_notice(std::uint32_t count);

} // namespace tovrin_launcher::state
