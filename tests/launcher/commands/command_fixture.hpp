// A launcher state with the dispatcher of every command, and a call that waits for the command's one
// answer (failing the test when a command answers twice), also as the line the headless back end prints.
#pragma once

#include "launcher/commands/dispatch.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/call_command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_test {

class CommandFixture : public StateFixture {
  public:
    explicit CommandFixture(std::function<tovrin_net::services::Services()> make = nullptr)
        : StateFixture(std::move(make)), dispatcher(tovrin_launcher::commands::make_dispatcher(state)) {}

    // Calls a command and waits for its answer; nothing when no command of that name is served.
    std::optional<tovrin_launcher::commands::Answer> call(std::string_view name, const std::string& args) {
        return call_command(*dispatcher, name, tovrin_launcher::commands::Json::parse(args));
    }

    // The answer as one line: {"ok":VALUE}, {"err":{"kind":..,"message":..}} or {"rejected":TEXT}, as the
    // headless back end prints it; "unserved" for a name that is not a command.
    std::string answer_line(std::string_view name, const std::string& args) {
        using namespace tovrin_launcher::commands;
        const auto answer = call(name, args);
        if (!answer) {
            return "unserved";
        }
        Json line = Json::object();
        if (const auto* ok = std::get_if<Ok>(&*answer)) {
            line["ok"] = ok->value;
        } else if (const auto* error = std::get_if<tovrin_launcher::dto::CommandError>(&*answer)) {
            line["err"] = tovrin_launcher::dto::serialize_command_error(*error);
        } else {
            line["rejected"] = std::get<Rejected>(*answer).text;
        }
        return line.dump();
    }

    std::unique_ptr<tovrin_launcher::commands::Dispatcher> dispatcher;
};

} // namespace tovrin_test
