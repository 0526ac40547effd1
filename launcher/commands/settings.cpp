/*
 * Gives the page its start-up data, stores its settings, controls the content preparation and
 * passes requests to the desktop. A save combines the page's settings with the parts the launcher
 * owns, writes them to disk, replaces the copy in memory and restarts the preparation if the
 * content setup changed. Pause and resume act on that same preparation. Commands with nothing to
 * tell answer null.
 */
#include "launcher/commands/settings.hpp"

#include "core/env/env.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/state/accounts.hpp"
#include "launcher/state/preparation.hpp"
#include "launcher/update/release.hpp"

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;

namespace {

// The unqualified call finds the to_json that belongs to the value's type by argument-dependent
// lookup, so a new answer type needs such an overload.
Json as_json(const auto& value) {
    Json out;
    to_json(out, value);
    return out;
}

} // namespace

rt::Task<Outcome> bootstrap(std::shared_ptr<AppState> state, Json) {
    dto::Bootstrap answer;
    answer.version = std::string(update::kLauncherVersion);
    answer.settings = state::settings_snapshot(*state);
    answer.accounts = co_await state::list_accounts(state);
    answer.environments.assign(tovrin_core::env::all_environments.begin(),
                               tovrin_core::env::all_environments.end());
    // Taken after the wait for the accounts, so the page gets the preparation as it stands then,
    // not as it was when the settings were read.
    answer.prep = state::prep_snapshot(*state);
    co_return as_json(answer);
}

// Decides whether a save restarts the preparation. Going from 4 to 8 in parallel does; a change to
// a setting not compared here is stored and leaves a running preparation alone. A new setting that
// the preparation depends on has to be added.
bool content_setup_changed(const dto::Settings& before, const dto::Settings& after) {
    return before.env != after.env || before.content_root != after.content_root ||
           before.scope != after.scope || before.parallel != after.parallel;
}

Outcome save_settings(const std::shared_ptr<AppState>& state, const Json& args) {
    auto sent = dto::read_settings_arg(args.at("settings"));
    if (!sent) { // the dispatcher refuses such a call before it gets here
        return std::unexpected(dto::CommandError::local(sent.error()));
    }
    bool restart = false;
    dto::Settings stored;
    {
        std::lock_guard lock(state->settings_mutex);
        // The profiles and the import offer belong to the launcher: the page's copies are stale.
        sent->profiles = state->settings.profiles;
        sent->import_offered = state->settings.import_offered;
        // Sanitized after the launcher's own parts are put back, so the result covers the whole.
        // The page is answered with these values, which may differ from what it sent.
        auto next = settings::sanitize_settings(std::move(*sent));
        if (auto written =
                settings::write_settings(state->data_dir, next, state->settings_file, *state->services.fs);
            !written) {
            // The file is written before memory changes, so after a failed write the old settings
            // stay in force and nothing restarts.
            return std::unexpected(dto::CommandError::local(written.error()));
        }
        // Has to come before the assignment below, which overwrites the old values.
        restart = content_setup_changed(state->settings, next);
        state->settings = next;
        stored = std::move(next);
    }
    // The preparation takes its own lock; never while the settings lock is held.
    if (restart) {
        state::restart_preparation(state);
    }
    return as_json(stored);
}

Outcome pause(const std::shared_ptr<AppState>& state, const Json&) {
    // Stopped first and looked at afterwards, so that a preparation which became ready just before
    // the stop is seen as ready.
    state::abort_preparation(*state);
    const auto latest = state::prep_snapshot(*state);
    // A finished preparation stays ready; anything else, failed included, shows as paused.
    if (latest.stage != dto::Stage::Ready) {
        state::emit_prep(*state,
                         dto::Prep{latest.env, dto::Stage::Paused, latest.mirror, std::nullopt, true});
    }
    return Json(nullptr);
}

Outcome resume(const std::shared_ptr<AppState>& state, const Json&) {
    state::restart_preparation(state);
    return Json(nullptr);
}

Outcome dismiss_settings_import(const std::shared_ptr<AppState>& state, const Json&) {
    state::mark_import_offered(*state);
    return Json(nullptr);
}

Outcome open_url(const std::shared_ptr<AppState>& state, const Json& args) {
    const auto url = args.at("url").get<std::string>();
    // Only web links: a path or another scheme could start a program.
    if (!url.starts_with("https://")) {
        // The comparison is case-sensitive and looks at the very start, so a leading blank or a
        // scheme in capitals is refused too.
        return std::unexpected(dto::CommandError::local(std::string(kOnlyHttps)));
    }
    if (auto opened = state->desktop.shell->open(url); !opened) {
        return std::unexpected(dto::CommandError::local(opened.error()));
    }
    return Json(nullptr);
}

Outcome open_content_folder(const std::shared_ptr<AppState>& state, const Json&) {
    const auto folder = state::settings_snapshot(*state).content_root;
    // The folder may not exist yet, so it is made before the shell is asked to open it.
    if (auto made = state->services.fs->create_dirs(folder); !made) {
        return std::unexpected(dto::CommandError::local(made.error().display()));
    }
    if (auto opened = state->desktop.shell->open(folder); !opened) {
        return std::unexpected(dto::CommandError::local(opened.error()));
    }
    return Json(nullptr);
}

Outcome focus_client(const std::shared_ptr<AppState>& state, const Json& args) {
    // The window call's result is itself the answer; this command returns no error of its own.
    return Json(state->desktop.windows->focus_process_window(args.at("pid").get<std::uint32_t>()));
}

void register_settings_commands(Dispatcher& dispatcher) {
    // The only task in this group, because it waits for the account list.
    dispatcher.on_task("bootstrap", bootstrap);
    dispatcher.on_main("save_settings", save_settings);
    dispatcher.on_main("pause", pause);
    dispatcher.on_main("resume", resume);
    dispatcher.on_main("dismiss_settings_import", dismiss_settings_import);
    dispatcher.on_main("open_url", open_url);
    dispatcher.on_main("open_content_folder", open_content_folder);
    dispatcher.on_main("focus_client", focus_client);
}

} // namespace tovrin_launcher::commands
