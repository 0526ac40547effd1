#include "launcher/state/app_state.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/settings/settings.hpp"

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;

AppState::AppState(std::filesystem::path data_dir, dto::Settings settings, const Services& services,
                   tovrin_core::runtime::Executor executor)
    : data_dir(std::move(data_dir)), services(services), executor(std::move(executor)),
      settings(std::move(settings)) {}

dto::Settings settings_snapshot(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings;
}

void persist_settings(const AppState& state, const dto::Settings& settings) {
    if (auto saved = settings::write_settings(state.data_dir, settings, *state.services.fs); !saved) {
        tlog::warn(kLogTarget, "settings not saved", tlog::field("error", saved.error()));
    }
}

void mark_import_offered(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.import_offered = true;
    persist_settings(state, state.settings);
}

std::filesystem::path environment_folder(const dto::Settings& settings) {
    return std::filesystem::path(settings.content_root) / tovrin_core::env::name(settings.env);
}

std::filesystem::path client_folder(AppState& state) {
    return environment_folder(settings_snapshot(state)) / "DSOClient";
}

void emit_event(const AppState& state, std::string_view event, const nlohmann::ordered_json& payload) {
    std::expected<void, std::string> sent = std::unexpected(std::string("the window is not ready"));
    if (state.services.events != nullptr) {
        sent = state.services.events->emit(event, payload);
    }
    if (!sent) {
        tlog::debug(kLogTarget, fmt::format("{} not delivered", event), tlog::field("error", sent.error()));
    }
}

void send_notice(const AppState& state, bool error, std::string text) {
    dto::Json payload;
    to_json(payload, dto::Notice{error, std::move(text)});
    emit_event(state, "notice", payload);
}

} // namespace tovrin_launcher::state
