/*
 * Answers the page's two update commands. Each command builds its own updater, looks for a release
 * through it and turns a failed step into a network error with one common prefix. check_update
 * stops at the version; install_update repeats the lookup, so it acts on what is found at that
 * moment and not on an earlier answer, and then asks the desktop to end the launcher.
 */
#include "launcher/commands/update.hpp"

#include "core/log/log.hpp"
#include "launcher/update/updater.hpp"
#include "platform/folders.hpp"

#include <fmt/format.h>

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;
namespace tlog = tovrin_core::log;

namespace {

dto::CommandError update_failed(std::string_view text) {
    return dto::CommandError::network(fmt::format("update failed: {}", text));
}

// The newest release when it is newer, nothing when this launcher is current, or the command's error.
rt::Task<std::expected<std::optional<update::Release>, dto::CommandError>>
newer_release(AppState& state, update::Updater& updater) {
    auto found = co_await update::check_for_update(updater, state.executor, state.services);
    if (!found) {
        co_return std::unexpected(update_failed(found.error()));
    }
    // An empty optional is a success, so "nothing newer" travels on as a value and each command
    // decides what it means.
    co_return std::move(*found);
}

// Installers wait in a folder of their own in the user's temporary folder.
std::expected<update::Updater, dto::CommandError> make_updater(const AppState& state) {
    auto updater =
        update::build_updater(state.services, tovrin_platform::temp_dir() / "tovrin-launcher-update");
    if (!updater) {
        return std::unexpected(update_failed(updater.error()));
    }
    return std::move(*updater);
}

} // namespace

// The state is taken by value: the coroutine's frame then keeps it alive across the co_await.
rt::Task<Outcome> check_update(std::shared_ptr<AppState> state, Json) {
    auto updater = make_updater(*state);
    if (!updater) {
        co_return std::unexpected(std::move(updater.error()));
    }
    auto release = co_await newer_release(*state, *updater);
    if (!release) {
        co_return std::unexpected(std::move(release.error()));
    }
    // The expected was checked above; this tests the optional inside it.
    co_return *release ? Json((*release)->version) : Json(nullptr);
}

rt::Task<Outcome> install_update(std::shared_ptr<AppState> state, Json) {
    auto updater = make_updater(*state);
    if (!updater) {
        co_return std::unexpected(std::move(updater.error()));
    }
    auto release = co_await newer_release(*state, *updater);
    if (!release) {
        co_return std::unexpected(std::move(release.error()));
    }
    // Unlike in check_update, having nothing newer is an error here, because no installer could be
    // started.
    if (!*release) {
        co_return std::unexpected(dto::CommandError::network(std::string(kAlreadyUpToDate)));
    }
    tlog::info(kLogTarget, "installing launcher update", tlog::field("version", (*release)->version));
    auto installed = co_await update::install_update(*updater, **release, state->executor, state->services);
    if (!installed) {
        co_return std::unexpected(update_failed(installed.error()));
    }
    // The installer replaces this launcher: end it, so no answer may reach the page.
    if (state->desktop.end_launcher) {
        // The hook may be empty; the command then just answers null.
        state->desktop.end_launcher();
    }
    co_return Json(nullptr);
}

void register_update_commands(Dispatcher& dispatcher) {
    dispatcher.on_task("check_update", check_update);
    dispatcher.on_task("install_update", install_update);
}

} // namespace tovrin_launcher::commands
