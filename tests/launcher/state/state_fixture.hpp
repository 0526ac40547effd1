// A launcher state for tests: settings in a temporary folder, the content root beside them, the real clock,
// file system and processes, a recording event sink, a recording shell and window system, and a
// scripted file dialog.
#pragma once

#include "launcher/settings/settings.hpp"
#include "launcher/state/app_state.hpp"
#include "launcher/state/preparation.hpp"
#include "tests/support/fake_desktop.hpp"
#include "tests/support/memory_credentials.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/scripted_captcha.hpp"
#include "tests/support/scripted_file_dialog.hpp"
#include "tests/support/temp_dir.hpp"

#include <functional>
#include <memory>

namespace tovrin_test {

class StateFixture {
    // Declared first so that they outlive the state and every task it started.
    tovrin_net::services::Services services_;
    tovrin_core::runtime::Runtime runtime_;

  public:
    // The real services by default; `make` builds others.
    explicit StateFixture(std::function<tovrin_net::services::Services()> make = nullptr) : runtime_(2) {
        services_ = make ? make() : tovrin_net::services::system_services();
        auto settings = tovrin_launcher::settings::default_settings();
        settings.content_root = (home / "content").string();
        state = std::make_shared<tovrin_launcher::state::AppState>(
            home / "config", tovrin_launcher::settings::Loaded{settings, {}}, services_, events,
            runtime_.executor());
        state->file_dialog = &file_dialog;
        state->desktop = {&shell, &windows, {}};
        state->sign_in_system = {&credentials, &captcha};
    }
    ~StateFixture() {
        if (state) {
            tovrin_launcher::state::end_preparation(*state);
        }
        runtime_.shutdown();
    }

    // A stand-in game client: the system's "sleep" under the game client's name, so that it is one process
    // that never forks (start it with a long duration as its argument).
    [[nodiscard]] std::filesystem::path stand_in_client(const std::filesystem::path& dlcache) const {
        std::filesystem::create_directories(dlcache);
        const auto program = dlcache / "dro_client64.exe";
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        return program;
    }

    [[nodiscard]] tovrin_core::runtime::Executor executor() { return runtime_.executor(); }

    TempDir home;
    RecordingEvents events;
    ScriptedFileDialog file_dialog;
    RecordingShell shell;
    FakeWindows windows;
    MemoryCredentials credentials;
    ScriptedCaptcha captcha;
    std::shared_ptr<tovrin_launcher::state::AppState> state;
};

} // namespace tovrin_test
