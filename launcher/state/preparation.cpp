/*
 * Brings one environment's content up to date in a background task and tells the page how far it
 * is. `restart_preparation` takes a new generation number and spawns `run_preparation`, which
 * takes one settings snapshot and hands the work to `prepare_content`. Stages, counters and the
 * prepared client are published only while the task's number still equals the slot's, compared
 * under `preparation_mutex`, so a task that was replaced falls silent even before its abort takes
 * effect. The sync runs in a child task that shares its counters, its result and an end signal
 * with the loop that emits the ticks.
 */
#include "launcher/state/preparation.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/state/clients.hpp"
#include "launcher/state/ticker.hpp"
#include "net/http/http.hpp"
#include "net/portal/login.hpp"
#include "net/store/folders.hpp"
#include "net/sync/sync.hpp"

#include <fmt/format.h>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
namespace mirror = tovrin_net::mirror;
namespace sync = tovrin_net::sync;
using dto::Stage;
using tovrin_net::NetError;

namespace {

void emit_stage(AppState& state, std::uint64_t generation, tovrin_core::env::Environment env, Stage stage,
                std::optional<dto::Mirror> shown, bool can_play) {
    emit_task_prep(state, generation, dto::Prep{env, stage, std::move(shown), std::nullopt, can_play});
}

// The slot's lock is held while a task's event goes out: a restart cannot slip in between the check that the
// task is still the latest and the emission. Emitting does not wait.
void emit_progress(AppState& state, std::uint64_t generation, const dto::Progress& progress) {
    std::lock_guard lock(state.preparation_mutex);
    if (state.preparation.generation == generation) {
        emit_to_page(state, progress);
    }
}

// The end of a sync, told to the ticker loop. The loop waits for it or for the next tick, whichever comes
// first; a fresh one-shot per wait, so the wait can be given up each time the tick comes first.
class SyncEnd {
  public:
    // Records the end under the mutex that `wait` registers its sender with. An end that falls
    // between two waits is therefore kept in `done_`, and the next wait returns true at once.
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        // The sender may be left over from a wait that has already timed out, so a send that
        // reaches nobody is ignored.
        if (waiting_) {
            (void)waiting_->send(true);
            waiting_.reset();
        }
    }

    // Waits up to `limit` for the end; true when the sync has ended.
    rt::Task<bool> wait(rt::Clock& clock, rt::Duration limit) {
        auto [tx, rx] = rt::oneshot<bool>();
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock as the registration below: an earlier end is seen here,
            // a later one finds the sender. With two separate locks an end in between would wake
            // nobody.
            if (done_) {
                co_return true;
            }
            // Replaces the sender of a previous wait that ran into its limit.
            waiting_.emplace(std::move(tx));
        }
        auto got = co_await rt::with_timeout(clock, limit, rx.receive());
        co_return got.has_value();
    }

  private:
    std::mutex mutex_;
    bool done_ = false;
    std::optional<rt::OneshotSender<bool>> waiting_;
};

// Takes `preparation_mutex` itself, so it must not be called with that lock held.
bool is_latest(AppState& state, std::uint64_t generation) {
    std::lock_guard lock(state.preparation_mutex);
    return state.preparation.generation == generation;
}

} // namespace

std::optional<dto::Mirror> shown_mirror(const mirror::Mirrors& mirrors) {
    const auto fastest = mirror::fastest_mirror(mirrors);
    if (!fastest) {
        return std::nullopt;
    }
    return dto::Mirror{fastest->host(), mirror::kib_per_sec(fastest->speed_key())};
}

std::string format_failed_files_notice(std::uint32_t count) {
    return fmt::format("{}+ files failed; the game fetches them itself", count);
}

// Has no generation check, so it replaces the latest record whichever task is current. The lock
// covers only the store; the event goes out after it is released.
void emit_prep(AppState& state, dto::Prep prep) {
    {
        std::lock_guard lock(state.preparation_mutex);
        state.preparation.latest = prep;
    }
    emit_to_page(state, prep);
}

// Comparison, store and emission share one lock, so an outdated task can neither overwrite the
// record that `prep_snapshot` answers nor reach the page after its successor was started.
void emit_task_prep(AppState& state, std::uint64_t generation, dto::Prep prep) {
    std::lock_guard lock(state.preparation_mutex);
    if (state.preparation.generation != generation) {
        return;
    }
    state.preparation.latest = prep;
    emit_to_page(state, prep);
}

dto::Prep prep_snapshot(AppState& state) {
    // Read before the preparation lock is taken, and needed even when a record exists, because
    // `value_or` evaluates its argument in either case.
    const auto env = settings_snapshot(state).env;
    std::lock_guard lock(state.preparation_mutex);
    return state.preparation.latest.value_or(dto::Prep::connecting(env));
}

void abort_preparation(AppState& state) {
    std::lock_guard lock(state.preparation_mutex);
    // The new number silences the task at once, even if it is still running on another thread when
    // `abort` is called. The prepared client stays, unlike in `restart_preparation`.
    ++state.preparation.generation;
    if (state.preparation.task) {
        state.preparation.task->abort();
        state.preparation.task.reset();
    }
}

void end_preparation(AppState& state) {
    // The handle is moved out so that the join happens without the lock: the ending task may still
    // be waiting for `preparation_mutex` in one of its emissions, and joining with the lock held
    // would then deadlock.
    std::optional<rt::JoinHandle<void>> task;
    {
        std::lock_guard lock(state.preparation_mutex);
        ++state.preparation.generation;
        task = std::move(state.preparation.task);
        state.preparation.task.reset();
    }
    if (task) {
        task->abort();
        (void)rt::block_on(state.executor, task->join());
    }
}

void restart_preparation(const std::shared_ptr<AppState>& state) {
    std::lock_guard lock(state->preparation_mutex);
    if (state->preparation.task) {
        // The old task is not waited for and may overlap with the new one for a moment; the number
        // raised below keeps it from publishing anything.
        state->preparation.task->abort();
        state->preparation.task.reset();
    }
    // Cleared under the same lock that raises the number, so the old task cannot put its client
    // back afterwards: `prepare_content` compares the number under this lock before it stores one.
    state->preparation.prepared.reset();
    const auto generation = ++state->preparation.generation;
    // From a task of the runtime, a spawned task starts at once on the spawning thread, which still holds
    // the preparation mutex that the new task's first "prep" takes: the new task yields first.
    auto run = [state, generation]() -> rt::Task<void> {
        co_await rt::check_abort();
        co_await run_preparation(state, generation);
    };
    state->preparation.task = rt::spawn(state->executor, std::move(run));
}

rt::Task<void> run_preparation(std::shared_ptr<AppState> state, std::uint64_t generation) {
    const auto settings = settings_snapshot(*state);
    auto done = co_await prepare_content(state, generation, settings);
    if (!done) {
        const std::string text = done.error().display();
        tlog::warn(kLogTarget, "preparation failed", tlog::field("error", text));
        emit_task_prep(*state, generation, dto::Prep{settings.env, Stage::Failed, std::nullopt, text, false});
    }
}

rt::Task<std::expected<ContentServers, NetError>> find_content_servers(std::shared_ptr<AppState> state,
                                                                       dto::Settings settings) {
    // The steps run one after another because ranking needs all three answers: the CDN host from
    // the launcher page, the root key, and a speed test path chosen from the manifest's files. The
    // first error ends the search.
    const auto& services = state->services;
    auto portal =
        tovrin_net::http::build_portal_client(state->executor, settings.env, settings.lang, services);
    if (!portal) {
        co_return std::unexpected(std::move(portal.error()));
    }
    auto page = co_await tovrin_net::portal::fetch_launcher_page(*portal, services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    auto root_text = co_await tovrin_net::http::fetch_portal_file(portal->client, settings.env,
                                                                  std::string(kRootKeyPath), services);
    if (!root_text) {
        co_return std::unexpected(std::move(root_text.error()));
    }
    // Trimmed first, so that a line end after the digest does not make the key unreadable.
    auto root_key = tovrin_net::parse_md5_hex(tovrin_core::text::trim(*root_text));
    if (!root_key) {
        co_return std::unexpected(NetError{NetError::RootKey{}});
    }
    auto manifest_text = co_await tovrin_net::http::fetch_portal_file(portal->client, settings.env,
                                                                      std::string(kManifestPath), services);
    if (!manifest_text) {
        co_return std::unexpected(std::move(manifest_text.error()));
    }
    auto manifest = tovrin_net::install::read_manifest(*manifest_text);
    if (!manifest) {
        co_return std::unexpected(std::move(manifest.error()));
    }
    auto mirrors = co_await mirror::rank_mirrors(page->cdn_host, *root_key,
                                                 tovrin_net::install::speed_test_path(manifest->files),
                                                 settings.parallel, services);
    if (!mirrors) {
        co_return std::unexpected(std::move(mirrors.error()));
    }
    co_return ContentServers{std::move(*mirrors), *root_key, std::move(*manifest)};
}

rt::Task<std::expected<void, NetError>> prepare_content(std::shared_ptr<AppState> state,
                                                        std::uint64_t generation, dto::Settings settings) {
    const auto env = settings.env;
    emit_stage(*state, generation, env, Stage::Connecting, std::nullopt, false);

    auto servers = co_await find_content_servers(state, settings);
    if (!servers) {
        co_return std::unexpected(std::move(servers.error()));
    }
    const auto folders = tovrin_net::store::env_folders(settings.content_root, env);
    emit_stage(*state, generation, env, Stage::Installing, shown_mirror(servers->mirrors), false);

    // The zeroed counter is not kept here, so no "progress" goes out while the client files are
    // installed; the ticks begin with the sync.
    auto installed = co_await tovrin_net::install::install_client(
        servers->mirrors, folders, servers->manifest.files, std::make_shared<std::atomic<std::uint64_t>>(0),
        state->services);
    if (!installed) {
        co_return std::unexpected(std::move(installed.error()));
    }
    {
        // Stored before the sync starts, because `phase_stage` already allows play during the
        // optional and loose phases, long before the sync has ended.
        std::lock_guard lock(state->preparation_mutex);
        if (state->preparation.generation == generation) {
            state->preparation.prepared =
                PreparedClient{folders.env_dir, folders.other_caches, servers->mirrors, servers->root_key};
        }
    }

    // Asked once: a cache in use at this point turns pruning off for the whole run, even if the
    // use ends midway.
    const bool in_use = cache_in_use(*state);
    auto request = std::make_shared<sync::SyncRequest>();
    request->env_dir = folders.env_dir;
    request->other_caches = folders.other_caches;
    request->mirrors = servers->mirrors;
    request->root_key = servers->root_key;
    request->parallel = settings.parallel;
    request->deploy_size = servers->manifest.deploy_size;
    request->required_size = servers->manifest.required_size;
    request->prune = !in_use;
    request->scope = settings.scope;
    auto progress = std::make_shared<sync::SyncProgress>();

    // The sync runs as a child of this task: aborting the preparation drops the child's handle, which
    // aborts it too.
    auto end = std::make_shared<SyncEnd>();
    // The outer optional is empty until the child has finished; the inner value is the sync's
    // report or its error.
    auto result = std::make_shared<std::optional<std::expected<sync::SyncReport, NetError>>>();
    // The captured shared pointers keep everything the child touches alive, even if this
    // coroutine's frame is destroyed first.
    auto body = [request, progress, end, result, state]() -> rt::Task<void> {
        *result = co_await sync::sync_content(request, progress, state->services);
        // Must follow the store into `*result`: once `wait` answers true, the loop's owner
        // dereferences it without a check.
        end->finish();
    };
    rt::ScopedTask<void> child(rt::spawn(state->executor, std::move(body)));

    auto& clock = *state->services.clock;
    ProgressTicker ticker(clock.now());
    // Each pass follows a wait that reached its limit without the end. A sync that takes 450 ms
    // gives ticks at about 200 and 400 ms, and one shorter than 200 ms gives none; the closing
    // "ready" stage is emitted below in both cases.
    while (!co_await end->wait(clock, kTickPeriod)) {
        const auto tick = ticker.tick(progress->snapshot(), clock.now());
        // The stage goes out before the counters of the same tick, so the page knows the phase
        // they belong to.
        if (tick.entered) {
            emit_stage(*state, generation, env, tick.entered->stage, shown_mirror(servers->mirrors),
                       tick.entered->can_play);
        }
        emit_progress(*state, generation, tick.progress);
    }
    auto report = std::move(**result);
    if (!report) {
        co_return std::unexpected(std::move(report.error()));
    }
    // Single failed files do not fail the preparation: the page gets a notice and still reaches
    // "ready". Only an error of the sync as a whole takes the branch above.
    if (!report->failures.empty() && is_latest(*state, generation)) {
        send_notice(*state, true,
                    format_failed_files_notice(static_cast<std::uint32_t>(report->failures.size())));
    }
    emit_stage(*state, generation, env, Stage::Ready, shown_mirror(servers->mirrors), true);
    co_return std::expected<void, NetError>{};
}

} // namespace tovrin_launcher::state
