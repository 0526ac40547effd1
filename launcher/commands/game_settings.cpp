/*
 * Reads, imports, exports and rewrites the game's settings file for the page. Commands that change
 * the current environment's file first refuse while the cache is in use. The two commands that
 * open a dialog run as jobs on a blocking worker, and the others work directly on the calling
 * thread. Errors of the file layer are turned into local command errors by their display text.
 */
#include "launcher/commands/game_settings.hpp"

#include "launcher/game_settings/graphics.hpp"
#include "launcher/game_settings/transfer.hpp"
#include "launcher/state/clients.hpp"

namespace tovrin_launcher::commands {

namespace gs = tovrin_launcher::game_settings;
namespace rt = tovrin_core::runtime;
using tovrin_platform::FileDialogRequest;

namespace {

dto::CommandError local(const tovrin_core::error::IoError& error) {
    return dto::CommandError::local(error.display());
}

// The settings file of the current environment's game folder.
std::filesystem::path settings_here(AppState& state) {
    // Worked out anew on each call, so the path follows a switch of the environment.
    return state::client_folder(state) / gs::kSettingsFile;
}

// A returned error means stop: callers hand it on before they touch the file. The game saves its
// own settings when it exits and would overwrite a change made while it runs.
std::optional<dto::CommandError> game_in_the_way(AppState& state) {
    if (state::cache_in_use(state)) {
        return dto::CommandError::local(std::string(kCloseGameFirst));
    }
    return std::nullopt;
}

// A dialog for settings files: no start folder, the one settings filter.
FileDialogRequest settings_dialog(FileDialogRequest::Kind kind, std::string_view title,
                                  std::string_view proposed_name) {
    FileDialogRequest request;
    request.kind = kind;
    request.title = title;
    request.proposed_name = proposed_name;
    return gs::add_settings_filter(request);
}

// Runs dialog and file work on a blocking worker thread; the job keeps the state alive while it runs.
template <class Job> rt::Task<Outcome> off_the_runtime(Job job) {
    auto done = co_await rt::spawn_blocking(std::move(job));
    // Two kinds of failure are kept apart. An error in done is that of spawn_blocking itself and
    // is turned into a local one here; otherwise done holds the job's own Outcome, which may also
    // be an error and is passed on as it is.
    if (!done) {
        co_return std::unexpected(dto::CommandError::local(std::move(done.error())));
    }
    co_return std::move(*done);
}

} // namespace

Outcome game_settings(const std::shared_ptr<AppState>& state, const Json&) {
    auto& fs = *state->services.fs;
    // The first two flags are looked up on disk at each call, while the offer comes from the
    // launcher's settings.
    const dto::GameSettings answer{
        .official = gs::holds_file(fs, gs::official_game_folder() / gs::kSettingsFile),
        .here = gs::holds_file(fs, settings_here(*state)),
        .offered = state::settings_snapshot(*state).import_offered,
    };
    return dto::write_value(answer);
}

Outcome import_official_settings(const std::shared_ptr<AppState>& state, const Json&) {
    if (auto refused = game_in_the_way(*state)) {
        return std::unexpected(std::move(*refused));
    }
    state::mark_import_offered(*state);
    auto imported = gs::import_game_settings(*state->services.fs, gs::official_game_folder(),
                                             state::client_folder(*state));
    if (!imported) {
        return std::unexpected(local(imported.error()));
    }
    return dto::write_value(*imported);
}

rt::Task<Outcome> import_settings_file(std::shared_ptr<AppState> state, Json) {
    auto job = [state]() -> Outcome {
        // Asked before the dialog opens, so that the player does not pick a file only to be
        // refused.
        if (auto refused = game_in_the_way(*state)) {
            return std::unexpected(std::move(*refused));
        }
        const auto request = settings_dialog(FileDialogRequest::Kind::Open, "Load game settings", "");
        const auto picked = state->file_dialog->pick(request);
        if (!picked) {
            // A cancelled dialog is a normal answer, not an error.
            return Json(false);
        }
        auto& fs = *state->services.fs;
        // The picked file is read before anything is written, so one that cannot be read leaves
        // the current settings as they were.
        auto text = gs::read_game_settings(fs, *picked);
        if (!text) {
            return std::unexpected(local(text.error()));
        }
        if (auto written = gs::write_game_settings(fs, settings_here(*state), *text); !written) {
            return std::unexpected(local(written.error()));
        }
        return Json(true);
    };
    co_return co_await off_the_runtime(std::move(job));
}

rt::Task<Outcome> export_settings_file(std::shared_ptr<AppState> state, Json) {
    // Unlike the import, this job does not ask whether a game is in the way: the game folder is
    // the source of the copy, not its target.
    auto job = [state]() -> Outcome {
        const auto request =
            settings_dialog(FileDialogRequest::Kind::Save, "Save game settings", gs::kProposedExportName);
        const auto picked = state->file_dialog->pick(request);
        if (!picked) {
            return Json(false);
        }
        if (auto saved = gs::export_game_settings(*state->services.fs, state::client_folder(*state), *picked);
            !saved) {
            return std::unexpected(local(saved.error()));
        }
        return Json(true);
    };
    co_return co_await off_the_runtime(std::move(job));
}

Outcome graphics(const std::shared_ptr<AppState>& state, const Json&) {
    auto& fs = *state->services.fs;
    const auto path = settings_here(*state);
    dto::Graphics answer;
    // A missing file is not an error: the options stay unset and the page gets null for them. A
    // file that exists but cannot be read or parsed fails the whole command.
    if (gs::holds_file(fs, path)) {
        auto text = gs::read_game_settings(fs, path);
        if (!text) {
            return std::unexpected(local(text.error()));
        }
        auto options = gs::read_graphics_options(*text);
        if (!options) {
            return std::unexpected(dto::CommandError::local(options.error().display()));
        }
        answer.options = std::move(*options);
    }
    // Asked after the read, so that a game that started meanwhile is reported.
    answer.running = state::cache_in_use(*state);
    return dto::write_value(answer);
}

// Changes the text of the file as it stands now, not what the page last read. Writing is the last
// step, so a refusal, a failed read, bad options or a failed rewrite leave the file untouched.
Outcome set_graphics(const std::shared_ptr<AppState>& state, const Json& args) {
    if (auto refused = game_in_the_way(*state)) {
        return std::unexpected(std::move(*refused));
    }
    auto& fs = *state->services.fs;
    const auto path = settings_here(*state);
    auto text = gs::read_game_settings(fs, path);
    if (!text) {
        return std::unexpected(local(text.error()));
    }
    // The dispatcher's check kept no values, so the options are read from the JSON here.
    auto options = dto::read_game_options(args.at("options"));
    if (!options) {
        return std::unexpected(dto::CommandError::local(std::move(options.error())));
    }
    auto changed = gs::rewrite_graphics(*text, *options);
    if (!changed) {
        return std::unexpected(dto::CommandError::local(changed.error().display()));
    }
    // The rewrite returned a new text, and that one is written, not the text read above.
    if (auto written = gs::write_game_settings(fs, path, *changed); !written) {
        return std::unexpected(local(written.error()));
    }
    return Json(nullptr);
}

// The thread chosen here has to agree with is_async in the bindings' description, or registration
// throws. Moving a command between main and task therefore means changing both, along with the
// handler's signature.
void register_game_settings_commands(Dispatcher& dispatcher) {
    dispatcher.on_main("game_settings", game_settings);
    dispatcher.on_main("import_official_settings", import_official_settings);
    dispatcher.on_task("import_settings_file", import_settings_file);
    dispatcher.on_task("export_settings_file", export_settings_file);
    dispatcher.on_main("graphics", graphics);
    dispatcher.on_main("set_graphics", set_graphics);
}

} // namespace tovrin_launcher::commands
