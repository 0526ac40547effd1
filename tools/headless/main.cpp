// tovrin-headless: the launcher's back end without a window, for development and for the end-to-end tests.
// It builds the launcher state from the usual folders, starts the preparation and then:
// - prints every event as one JSON line: {"event":NAME,"payload":...};
// - reads one command per line, {"cmd":NAME,"args":{...}}, and prints its answer as one line, {"ok":VALUE},
//   {"err":{"kind":...,"message":...}} or {"rejected":TEXT}, before it reads the next line.
// It ends at the end of its input, or at once with status 0 when an update's installer has started. Log lines
// go to standard error, in the log file's format.
//
// With --until-ready it reads no input: it ends when the first preparation does, with status 0 when it
// reached "ready" and 1 when it "failed" (the preparation benchmark times this as a whole process).
//
// Environment: TOVRIN_DATA_DIR replaces the settings folder; TOVRIN_LOG filters the log as for the
// launcher ("off" for none); TOVRIN_DEV_NETWORK as for the launcher.
#include "launcher/commands/dispatch.hpp"
#include "launcher/shell/answer.hpp"
#include "launcher/shell/setup.hpp"
#include "launcher/state/preparation.hpp"
#include "net/services/services.hpp"
#include "platform/credentials.hpp"
#include "platform/file_dialog.hpp"
#include "platform/folders.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using tovrin_launcher::commands::Answer;
using tovrin_launcher::commands::Json;

std::mutex output_mutex;

void print_line(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(output_mutex);
    std::cout << text << '\n' << std::flush;
}

class PrintedEvents final : public tovrin_launcher::dto::EventSink {
  public:
    PrintedEvents() { tovrin_launcher::events::register_events(registry_); }
    [[nodiscard]] const tovrin_launcher::events::EventRegistry& registry() const override {
        return registry_;
    }
    std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
        Json line{{"event", event}, {"payload", Json::parse(payload)}};
        if (event == "prep") {
            note_stage(line["payload"].value("stage", ""));
        }
        print_line(line);
        return {};
    }

    // Blocks until a preparation reaches "ready" (true) or "failed" (false).
    [[nodiscard]] bool wait_until_settled() {
        std::unique_lock lock(mutex_);
        settled_changed_.wait(lock, [this] { return settled_.has_value(); });
        return *settled_;
    }

  private:
    void note_stage(const std::string& stage) {
        if (stage != "ready" && stage != "failed") {
            return;
        }
        std::lock_guard lock(mutex_);
        if (!settled_) {
            settled_ = stage == "ready";
            settled_changed_.notify_all();
        }
    }

    tovrin_launcher::events::EventRegistry registry_;
    std::mutex mutex_;
    std::condition_variable settled_changed_;
    std::optional<bool> settled_;
};

// One input line to one answer line.
Json run_line(const tovrin_launcher::commands::Dispatcher& dispatcher, const std::string& line) {
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
        return Json{{"rejected", "a command line is a JSON object with a \"cmd\" string"}};
    }
    const std::string name = request["cmd"].get<std::string>();
    const Json args = request.contains("args") ? request["args"] : Json::object();
    std::promise<Answer> promise;
    auto answered = promise.get_future();
    if (!dispatcher.handle(name, args, [&promise](Answer a) { promise.set_value(std::move(a)); })) {
        return Json{{"rejected", tovrin_launcher::commands::command_not_found(name)}};
    }
    return tovrin_launcher::shell::answer_json(answered.get());
}

} // namespace

int main(int argc, char** argv) {
    const bool until_ready = argc == 2 && std::strcmp(argv[1], "--until-ready") == 0;
    if (argc > 1 && !until_ready) {
        std::cerr << "usage: tovrin-headless [--until-ready]\n";
        return 2;
    }
    tovrin_launcher::shell::install_stream_log(STDERR_FILENO);
    std::filesystem::path data_dir;
    if (const char* dir = std::getenv("TOVRIN_DATA_DIR"); dir != nullptr && *dir != '\0') {
        data_dir = dir;
    } else if (auto found = tovrin_platform::data_dir()) {
        data_dir = *found;
    } else {
        std::cerr << "tovrin-headless: no settings folder\n";
        return 1;
    }

    PrintedEvents events;
    const auto& services = tovrin_net::services::system_services();
    tovrin_core::runtime::Runtime runtime(tovrin_launcher::shell::kRuntimeThreads);

    // Saved passwords live in the system's keyring. Without a window there is no captcha window and no dialog
    // (the file dialogs answer as cancelled), and an update's installer replaces the launcher: the back end
    // ends at once, as the launcher does, without answering the install command.
    auto backend = tovrin_launcher::shell::start_backend(
        data_dir, services, events, runtime.executor(), [](tovrin_launcher::state::AppState& state) {
            state.sign_in_system.credentials = &tovrin_platform::system_credentials();
            state.file_dialog = &tovrin_platform::no_file_dialog();
            state.desktop.end_launcher = [] {
                std::lock_guard lock(output_mutex);
                std::cout.flush();
                std::_Exit(0);
            };
        });

    int status = 0;
    std::string line;
    if (until_ready) {
        status = events.wait_until_settled() ? 0 : 1;
    }
    while (!until_ready && std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        print_line(run_line(*backend.dispatcher, line));
    }
    tovrin_launcher::shell::stop_backend(backend);
    runtime.shutdown();
    return status;
}
