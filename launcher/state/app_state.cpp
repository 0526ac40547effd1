/*
 * Holds the state shared by a launcher run and the small helpers around its settings, content
 * folders and page messages. Readers take a copy through settings_snapshot; changes are made under
 * settings_mutex and then written with persist_settings.
 */
#include "launcher/state/app_state.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/settings/settings.hpp"

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;

AppState::AppState(std::filesystem::path data_dir, settings::Loaded loaded, const Services& services,
                   dto::EventSink& events, tovrin_core::runtime::Executor executor)
    : data_dir(std::move(data_dir)), services(services), events(events), executor(std::move(executor)),
      settings(std::move(loaded.settings)), settings_file(loaded.file) {}

// The returned copy is made before the lock is released, so the caller can read it at leisure but
// won't see later changes.
dto::Settings settings_snapshot(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings;
}

// Takes no lock itself, since mark_import_offered calls it with settings_mutex held. A failed
// write is only logged: the settings in memory keep the change.
void persist_settings(AppState& state, const dto::Settings& settings) {
    if (auto saved =
            settings::write_settings(state.data_dir, settings, state.settings_file, *state.services.fs);
        !saved) {
        tlog::warn(kLogTarget, "settings not saved", tlog::field("error", saved.error()));
    }
}

void mark_import_offered(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.import_offered = true;
    persist_settings(state, state.settings);
}

// With content_root "/games" and an environment named "live" this gives "/games/live", and
// client_folder "/games/live/DSOClient".
std::filesystem::path environment_folder(const dto::Settings& settings) {
    return std::filesystem::path(settings.content_root) / tovrin_core::env::name(settings.env);
}

std::filesystem::path client_folder(AppState& state) {
    return environment_folder(settings_snapshot(state)) / "DSOClient";
}

void log_undelivered(std::string_view event, const std::string& error) {
    tlog::debug(kLogTarget, fmt::format("{} not delivered", event), tlog::field("error", error));
}

void send_notice(AppState& state, bool error, std::string text) {
    emit_to_page(state, dto::Notice{error, std::move(text)});
}

} // namespace tovrin_launcher::state
