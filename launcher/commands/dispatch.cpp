/*
 * Routes a page's call to its handler: the name is looked up among the registered entries, the
 * arguments are checked against their described types, the handler runs, and its outcome goes to
 * the respond callback. Registration ties each entry to its description in the surface, which the
 * dispatcher builds once and keeps. Main-thread handlers finish inside the call; task handlers are
 * spawned on the state's executor and refer back to the dispatcher. The check converts nothing, so
 * handlers read their values from the same JSON again.
 */
#include "launcher/commands/dispatch.hpp"

#include "core/env/env.hpp"
#include "core/wire/reader_error.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;
namespace wire = tovrin_core::wire;
using bindings::DataType;

dto::CommandError command_error_from_net(tovrin_net::NetError error) {
    return dto::CommandError{tovrin_net::command_kind(error), error.display()};
}

std::string command_not_found(std::string_view name) {
    return fmt::format("command {} not found", name);
}

namespace {

using Reason = std::optional<std::string>;

// The unsigned test has to come first, because is_number_integer also holds for unsigned numbers.
// With max 255, 255 passes, 256 is an invalid value, -1 reaches the signed branch and is an
// invalid value too, and 1.5 or "7" is an invalid type.
Reason read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) {
            return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected);
    }
    return wire::invalid_type(wire::json_kind(value), expected);
}

// Keeps only the error of a read; the value is dropped, as the check needs no more than the
// reason.
template <class T> Reason reason_of(const std::expected<T, std::string>& read) {
    return read ? Reason() : Reason(read.error());
}

// Reads a value of a described type; the reason when it cannot be read.
Reason read_value(const Json& value, const DataType& type) {
    switch (type.kind) {
    case DataType::Kind::String:
        return value.is_string() ? Reason() : wire::invalid_type(wire::json_kind(value), "a string");
    case DataType::Kind::Bool:
        return value.is_boolean() ? Reason() : wire::invalid_type(wire::json_kind(value), "a boolean");
    case DataType::Kind::U8:
        return read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    case DataType::Kind::U16:
        return read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
    case DataType::Kind::U32:
        return read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    case DataType::Kind::Unit:
        return value.is_null() ? Reason() : wire::invalid_type(wire::json_kind(value), "unit");
    case DataType::Kind::Nullable:
        // Null is enough here; any other value has to satisfy the inner type, so a nullable u8
        // still refuses 256.
        return value.is_null() ? Reason() : read_value(value, type.args.at(0));
    case DataType::Kind::List:
        if (!value.is_array()) {
            return wire::invalid_type(wire::json_kind(value), "a sequence");
        }
        // The first item that cannot be read decides the reason, which does not tell its position.
        // An empty list passes.
        for (const auto& item : value) {
            if (auto reason = read_value(item, type.args.at(0))) {
                return reason;
            }
        }
        return std::nullopt;
    case DataType::Kind::Reference:
        // Named types are matched by their text. A command argument of a new named type needs its
        // own branch here, or checking it ends in the logic error below.
        if (type.name == "Environment") {
            return reason_of(tovrin_core::env::environment_from_json(value));
        }
        if (type.name == "Settings") {
            return reason_of(dto::read_settings_arg(value));
        }
        if (type.name == "GameOption") {
            return reason_of(dto::read_game_option(value));
        }
        break;
    case DataType::Kind::Map:
    case DataType::Kind::Result:
        break;
    }
    // Only the types above are ever arguments of a command.
    throw std::logic_error("no reader for an argument of this type");
}

} // namespace

// Goes through the described arguments in their order and reports the first that fails. Keys that
// are not described are ignored, and arguments that are not an object count as an empty one, so a
// command without required arguments can be called with null.
std::optional<std::string> check_arguments(const bindings::Command& command, const bindings::TypeCollection&,
                                           const Json& args) {
    static const Json kNone = Json::object();
    const Json& object = args.is_object() ? args : kNone;
    for (const auto& arg : command.args) {
        const auto found = object.find(arg.name);
        Reason reason;
        if (found == object.end()) {
            // Leaving out a nullable key is the same as sending null. For another type the reason
            // is wrapped once more below: a missing "pid" is reported as invalid args `pid`,
            // followed by the missing key text.
            if (arg.type.kind != DataType::Kind::Nullable) {
                reason = fmt::format("command {} missing required key {}", command.name, arg.name);
            }
        } else {
            reason = read_value(*found, arg.type);
        }
        if (reason) {
            return fmt::format("invalid args `{}` for command `{}`: {}", arg.name, command.name, *reason);
        }
    }
    return std::nullopt;
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state)
    : state_(std::move(state)), surface_(bindings::bindings_builder()) {}

// Returns a reference into the surface's command list, and the entries keep it as a pointer, so
// that list must not change once a command is registered. Both throws are programming errors that
// show up at registration, not at the first call.
const bindings::Command& Dispatcher::described(std::string_view name, bool is_async) const {
    for (const auto& command : surface_.commands) {
        if (command.name == name) {
            if (command.is_async != is_async) {
                throw std::logic_error(fmt::format("command {} is registered on the wrong thread", name));
            }
            return command;
        }
    }
    throw std::logic_error(fmt::format("command {} is not described", name));
}

void Dispatcher::on_main(std::string_view name, MainHandler handler) {
    // Registering a name again replaces its earlier entry.
    entries_[std::string(name)] = Entry{&described(name, false), std::move(handler)};
}

void Dispatcher::on_task(std::string_view name, TaskHandler handler) {
    entries_[std::string(name)] = Entry{&described(name, true), std::move(handler)};
}

namespace {

// Makes an Ok or a CommandError only; a Rejected answer comes from the argument check alone, so
// the page can tell a refused call from failed work.
Answer answer_of(Outcome outcome) {
    if (outcome) {
        return Ok{std::move(*outcome)};
    }
    return std::move(outcome.error());
}

} // namespace

bool Dispatcher::handle(std::string_view name, const Json& args, Respond respond) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    const bindings::Command& command = *found->second.command;
    if (const auto* main = std::get_if<MainHandler>(&found->second.work)) {
        if (auto refused = check_arguments(command, surface_.types, args)) {
            respond(Rejected{std::move(*refused)});
            return true;
        }
        respond(answer_of((*main)(state_, args)));
        return true;
    }
    // The task can outlive this call, so it owns copies of the handler, the state and the
    // arguments. The dispatcher and the command's description are only referred to.
    auto work = [this, &command, handler = std::get<TaskHandler>(found->second.work), state = state_, args,
                 respond = std::move(respond)]() -> rt::Task<void> {
        if (auto refused = check_arguments(command, surface_.types, args)) {
            respond(Rejected{std::move(*refused)});
            co_return;
        }
        // Filled on both paths that reach the respond below. That respond stands outside the try
        // block, so an exception thrown by it is not caught here and answered a second time.
        std::optional<Outcome> outcome;
        try {
            outcome = co_await handler(state, args);
        } catch (...) {
            // An abort ends the call unanswered, as the process is going away; any other escape is answered
            // so that the page never waits for nothing.
            auto e = std::current_exception();
            if (rt::is_abort(e)) {
                throw;
            }
            outcome = std::unexpected(dto::CommandError::local(rt::exception_text(e)));
        }
        respond(answer_of(std::move(*outcome)));
    };
    (void)rt::spawn(state_->executor, std::move(work));
    return true;
}

} // namespace tovrin_launcher::commands
