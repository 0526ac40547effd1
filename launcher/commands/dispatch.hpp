// The command door: the page calls the launcher by command name with a JSON object of arguments and gets
// one answer, a JSON value or a `CommandError`. The commands, their arguments and whether they run on the
// main thread or as tasks come from the bindings' description, so the page's typed wrappers and what the
// launcher accepts cannot drift apart. Arguments are checked against their described types before any
// work runs; a name or an argument that cannot be read is refused as the desktop framework refuses it.
#pragma once

#include "core/runtime/runtime.hpp"
#include "launcher/bindings/bindings.hpp"
#include "launcher/dto/command_error.hpp"
#include "launcher/dto/dto.hpp"
#include "launcher/state/app_state.hpp"
#include "net/net_error.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin_launcher::commands {

using Json = dto::Json;
using state::AppState;

inline constexpr std::string_view kLogTarget = "tovrin_launcher::commands";

// A success's JSON value.
struct Ok {
    Json value;
};
// The framework's own refusal of a call whose name or arguments cannot be read.
struct Rejected {
    std::string text;
};
using Answer = std::variant<Ok, dto::CommandError, Rejected>;
using Respond = std::function<void(Answer)>;

using Outcome = std::expected<Json, dto::CommandError>;
using MainHandler = std::function<Outcome(const std::shared_ptr<AppState>& state, const Json& args)>;
using TaskHandler =
    std::function<tovrin_core::runtime::Task<Outcome>(std::shared_ptr<AppState> state, Json args)>;

// A failure of the content or portal layer as the page sees it: a portal refusal is `LoginRefused`, file,
// folder, background-task and plain local failures are `Local`, everything else `Network`; the message is
// always the error's display text.
[[nodiscard]] dto::CommandError command_error_from_net(tovrin_net::NetError error);

// "command <name> not found".
[[nodiscard]] std::string command_not_found(std::string_view name);

// Checks the call's arguments against the command's description: nothing when they can be read, else the
// refusal's text, which names the key, the command and the reason.
[[nodiscard]] std::optional<std::string>
check_arguments(const bindings::Command& command, const bindings::TypeCollection& types, const Json& args);

// Lives as long as the application: the tasks of task commands refer to it.
class Dispatcher {
  public:
    explicit Dispatcher(std::shared_ptr<AppState> state);

    // Registers the work of a described command; main-thread work for commands that do not run as tasks,
    // task work for the others.
    void on_main(std::string_view name, MainHandler handler);
    void on_task(std::string_view name, TaskHandler handler);

    // Handles one call: false when no command of that name is served (nothing is answered then; the
    // framework refuses the call). Main-thread commands answer before this returns; task commands answer
    // from their task, which also checks their arguments.
    bool handle(std::string_view name, const Json& args, Respond respond) const;

    [[nodiscard]] const bindings::Surface& surface() const { return surface_; }

  private:
    struct Entry {
        const bindings::Command* command = nullptr;
        std::variant<MainHandler, TaskHandler> work;
    };
    [[nodiscard]] const bindings::Command& described(std::string_view name, bool is_async) const;

    std::shared_ptr<AppState> state_;
    bindings::Surface surface_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// A dispatcher with every command the launcher serves.
[[nodiscard]] std::unique_ptr<Dispatcher> make_dispatcher(std::shared_ptr<AppState> state);

} // namespace tovrin_launcher::commands
