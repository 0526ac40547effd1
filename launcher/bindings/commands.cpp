/*
 * Builds the command and event tables that the bindings are generated from, as plain data: no
 * command handler is called here. Each table entry pairs a hand-written doc with a parameter list
 * and a result type, and command() turns the three into one Command by rendering the doc and
 * dropping the parameters that have no JSON type. Named types are entered into the caller's
 * TypeCollection as a side effect of describing the arguments, results and event payloads.
 * bindings_builder() ties this together by filling one Surface, whose commands and events all
 * refer to types in that Surface's own collection.
 */
#include "launcher/bindings/bindings.hpp"

#include "core/dev_network/dev_network.hpp"

#include <optional>

namespace tovrin_launcher::bindings {

// Cuts the configured endpoint down to its host by trimming one view step by step. After the
// scheme is gone, "user@host:8443/latest?x=1" becomes "user@host:8443", then "host:8443", then
// "host". An endpoint that leaves nothing, such as an empty one, gives the generic phrase instead.
std::string update_server_name() {
    // The copy has to live as long as the function, because `endpoint` is only a view into it.
    const std::string configured = tovrin_core::dev_network::built_in_config().update_endpoint;
    std::string_view endpoint = configured;
    if (const auto scheme = endpoint.find("://"); scheme != std::string_view::npos) {
        // The 3 is the length of "://". An endpoint without a scheme is taken as it stands.
        endpoint.remove_prefix(scheme + 3);
    }
    // The path, query and fragment go before the search for "@", since an "@" in a path such as
    // "host/a@b" would otherwise be taken for the end of the user part. When none of the three
    // characters occurs, find_first_of gives npos and substr keeps the whole text.
    endpoint = endpoint.substr(0, endpoint.find_first_of("/?#"));
    // The user part goes before the port is cut, because "user:secret@host" has a colon of its own
    // and would otherwise be cut to "user". This also keeps credentials out of the generated doc.
    if (const auto at = endpoint.rfind('@'); at != std::string_view::npos) {
        endpoint.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host contains colons itself, so cutting at the first one would leave a
    // fragment. Such a host is kept as it is, brackets included.
    if (!endpoint.starts_with('[')) {
        endpoint = endpoint.substr(0, endpoint.find(':'));
    }
    if (endpoint.empty()) {
        return "the update server";
    }
    return std::string(endpoint);
}

namespace {

// A command's doc: summary paragraphs, then "# Arguments", "# Returns" and "# Errors" where present.
struct CommandDoc {
    // The outer list has one entry per paragraph, the inner one an entry per line of that
    // paragraph, so a line break in the doc is a new string and a blank line is a new inner list.
    std::vector<std::vector<std::string>> summary;
    // One entry per line, not per argument: a bullet that wraps takes a second entry, indented by
    // two more spaces so that it stays part of the bullet.
    std::vector<std::string> arguments;
    std::vector<std::string> returns;
    std::vector<std::string> errors;
};

// Flattens the doc to one string: paragraphs are parted by a blank line and each text line gets
// one leading space. A summary "S" with a single error line "E" becomes " S", a blank line, " #
// Errors", a blank line and " E". There is no trailing line break.
std::string render_doc(const CommandDoc& command_doc) {
    std::vector<std::vector<std::string>> paragraphs = command_doc.summary;
    // Adds the heading as a paragraph of its own, so a blank line follows it. An empty section
    // adds nothing, not even its heading, which is why the table can pass {} for it.
    const auto section = [&](std::string heading, const std::vector<std::string>& body) {
        if (!body.empty()) {
            paragraphs.push_back({std::move(heading)});
            paragraphs.push_back(body);
        }
    };
    section("# Arguments", command_doc.arguments);
    section("# Returns", command_doc.returns);
    section("# Errors", command_doc.errors);
    std::string out;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        if (p != 0) {
            // Separators go in front of every paragraph but the first, and likewise for lines
            // below, so the text neither starts nor ends with a break.
            out += "\n\n";
        }
        for (std::size_t l = 0; l < paragraphs[p].size(); ++l) {
            if (l != 0) {
                out += '\n';
            }
            out += ' ';
            out += paragraphs[p][l];
        }
    }
    return out;
}

// An argument as the command's signature has it; the framework-supplied ones carry no type.
struct Param {
    std::string name;
    std::optional<DataType> type;
};

// Joins one table row into a Command. For "save_settings" the parameters app, state and settings
// leave a single JSON argument, settings, while the doc still describes all three. The doc text
// and the parameter list are not checked against each other, so a changed parameter has to be
// edited in both.
Command command(std::string name, bool is_async, const CommandDoc& command_doc, std::vector<Param> params,
                std::optional<DataType> result) {
    Command out;
    out.name = std::move(name);
    out.doc = render_doc(command_doc);
    out.is_async = is_async;
    for (auto& param : params) {
        // Only typed parameters reach the front end, and they keep their relative order.
        if (param.type) {
            out.args.push_back(Argument{std::move(param.name), *std::move(param.type)});
        }
    }
    out.result = std::move(result);
    return out;
}

// These strings are built when the program starts up, so collect_command_types() must not be
// called from another source file's static initialiser, which could run before them.
const std::string kNeverFails = "Never fails; async commands that borrow state must return a `Result`.";
const std::string kState = "* `state` - the launcher state";
const std::string kApp = "* `app` - the app";

// Has no type, so command() leaves it out of the JSON arguments; listing it in a row only mirrors
// the handler's signature.
Param app() {
    return Param{"app", std::nullopt};
}
Param state() {
    return Param{"state", std::nullopt};
}

} // namespace

// Appends one row per command, and the order of the rows is the order of the returned list. A row
// has an "# Errors" section exactly when its result is one of the result types that can carry a
// `CommandError`; rows answering a bare value or nothing leave it empty. Keep the two in step when
// a command starts or stops being able to fail.
std::vector<Command> collect_command_types(TypeCollection& types) {
    std::vector<Command> commands;
    // The handler borrows the state and is async, so it has a result type although it cannot fail;
    // kNeverFails puts that in the doc. The other rows that use kNeverFails are the same case.
    commands.push_back(command("bootstrap", true,
                               {{{"Returns everything the UI shows on open."}}, {kState}, {}, {kNeverFails}},
                               {state()}, bootstrap_result_type(types)));
    commands.push_back(command("open_url", false,
                               {{{"Opens `url` in the member's browser, `https` links only."}},
                                {"* `url` - the link to open"},
                                {},
                                {"Returns [`CommandError::Local`] when the link is not `https` or the",
                                 "browser could not be opened."}},
                               {{"url", string_type()}}, unit_result_type(types)));
    commands.push_back(command(
        "save_settings", false,
        {{{"Saves the settings; restarts preparation when the content setup changed."}},
         {kApp, kState, "* `settings` - the new settings"},
         {},
         {"Returns [`CommandError::Local`] when the settings cannot be written."}},
        {app(), state(), {"settings", types.reference(settings_named_type)}}, settings_result_type(types)));
    commands.push_back(command("accounts", true,
                               {{{"Returns the saved accounts."}}, {kState}, {}, {kNeverFails}}, {state()},
                               accounts_result_type(types)));
    // The password is nullable but still an argument of the command: null asks for the live
    // session or the saved password, as its doc says.
    commands.push_back(
        command("sign_in", true,
                {{{"Signs `user` in, reusing a live session, and returns the worlds."}},
                 {"* `app` - the app, for the captcha window", kState, "* `user` - the username",
                  "* `password` - a password typed now; `None` uses the session or the", "  saved password",
                  "* `remember` - with a password: save it, or forget a saved one"},
                 {},
                 {"Returns [`CommandError::NeedsPassword`] when there is no session and no",
                  "password, and [`CommandError`] when the login fails."}},
                {app(),
                 state(),
                 {"user", string_type()},
                 {"password", nullable(string_type())},
                 {"remember", bool_type()}},
                worlds_result_type(types)));
    // Unlike "sign_in", this takes the environment as well as the username, as does
    // "remove_account", so the caller has to say which environment the account belongs to.
    commands.push_back(
        command("sign_out", true,
                {{{"Ends `user`'s portal session."}},
                 {kState, "* `env` - the account's environment", "* `user` - the username"},
                 {},
                 {kNeverFails}},
                {state(), {"env", types.reference(environment_named_type)}, {"user", string_type()}},
                unit_result_type(types)));
    commands.push_back(
        command("remove_account", true,
                {{{"Forgets an account and its saved password."}},
                 {kState, "* `env` - the account's environment", "* `user` - the username"},
                 {},
                 {kNeverFails}},
                {state(), {"env", types.reference(environment_named_type)}, {"user", string_type()}},
                accounts_result_type(types)));
    commands.push_back(command("play", true,
                               {{{"Starts the game for `user` on `world`."}},
                                {kApp, kState, "* `user` - the username", "* `world` - the world host"},
                                {},
                                {"Returns [`CommandError`] when the content is not ready, the login fails or",
                                 "the client does not start."}},
                               {app(), state(), {"user", string_type()}, {"world", string_type()}},
                               unit_result_type(types)));
    // The list is the result itself, with no error side, so the front end gets a bare array.
    commands.push_back(command("clients", false, {{{"Returns the running game clients."}}, {kState}, {}, {}},
                               {state()}, list_of(types.reference(client_named_type))));
    commands.push_back(command("stop_client", true,
                               {{{"Ends a running game client."}},
                                {kApp, kState, "* `pid` - the client's process id"},
                                {},
                                {"Returns [`CommandError::Local`] when no such client runs."}},
                               {app(), state(), {"pid", u32_type()}}, unit_result_type(types)));
    commands.push_back(command("restart_client", true,
                               {{{"Restarts a running game client with a fresh session on the same world."}},
                                {kApp, kState, "* `pid` - the client's process id"},
                                {},
                                {"Returns [`CommandError`] when the client is unknown, a login is needed,",
                                 "or the new client does not start."}},
                               {app(), state(), {"pid", u32_type()}}, unit_result_type(types)));
    // A missing window is an ordinary `false` here, not an error, so the result is a plain bool.
    commands.push_back(command("focus_client", false,
                               {{{"Brings a running game client's window to the front."}},
                                {"* `pid` - the client's process id"},
                                {"Whether its window was found."},
                                {}},
                               {{"pid", u32_type()}}, bool_type()));
    commands.push_back(command("ping", true,
                               {{{"Measures each server: its game server when it was played before (exact),",
                                  "else its portal host in the same region (an estimate)."}},
                                {kState, "* `hosts` - portal hosts from the server list"},
                                {},
                                {kNeverFails}},
                               {state(), {"hosts", list_of(string_type())}}, pings_result_type(types)));
    commands.push_back(command("game_settings", false,
                               {{{"Returns where the game's own settings stand."}}, {kState}, {}, {}},
                               {state()}, types.reference(game_settings_named_type)));
    commands.push_back(command("import_official_settings", false,
                               {{{"Copies the official launcher's game settings and character layouts into",
                                  "the current environment."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] while the game runs, when nothing is",
                                 "found, or when a copy fails."}},
                               {state()}, imported_result_type(types)));
    commands.push_back(command(
        "import_settings_file", true,
        {{{"Loads game settings from a file the user picks."}},
         {"* `app` - the app, for the file dialog", kState},
         {"Whether a file was loaded; `false` when the dialog was cancelled."},
         {"Returns [`CommandError::Local`] while the game runs or when the file is", "not game settings."}},
        {app(), state()}, bool_result_type(types)));
    commands.push_back(command(
        "export_settings_file", true,
        {{{"Saves the current environment's game settings to a file the user picks."}},
         {"* `app` - the app, for the file dialog", kState},
         {"Whether a file was saved; `false` when the dialog was cancelled."},
         {"Returns [`CommandError::Local`] before the game saved any settings or", "when the write fails."}},
        {app(), state()}, bool_result_type(types)));
    // std::nullopt means there is no result at all, which differs from unit_result_type(): that
    // one still carries an error side. "pause" and "resume" do the same.
    commands.push_back(
        command("dismiss_settings_import", false,
                {{{"Records that the user declined the first-launch settings import."}}, {kState}, {}, {}},
                {state()}, std::nullopt));
    commands.push_back(command("graphics", false,
                               {{{"Returns the game's graphics options for the current environment."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] when the settings file cannot be read."}},
                               {state()}, graphics_result_type(types)));
    commands.push_back(command("set_graphics", false,
                               {{{"Writes the game's graphics options for the current environment; the",
                                  "game reads them when it next starts."}},
                                {kState, "* `options` - every graphics option, in the order to write them"},
                                {},
                                {"Returns [`CommandError::Local`] while the game runs, before it saved any",
                                 "settings, on an invalid name, or when the write fails."}},
                               {state(), {"options", list_of(types.reference(game_option_named_type))}},
                               unit_result_type(types)));
    commands.push_back(command("pause", false, {{{"Pauses the content download."}}, {kApp, kState}, {}, {}},
                               {app(), state()}, std::nullopt));
    commands.push_back(
        command("resume", false,
                {{{"Resumes (or retries) preparing the current environment."}}, {kApp, kState}, {}, {}},
                {app(), state()}, std::nullopt));
    commands.push_back(command("open_content_folder", false,
                               {{{"Opens the content folder in the file manager."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] when the folder cannot be opened."}},
                               {state()}, unit_result_type(types)));
    // The host name is looked up when the table is built, so the doc text, and with it the
    // generated module, depends on the endpoint configured in this build.
    commands.push_back(
        command("check_update", true,
                {{{"Asks " + update_server_name() + " whether a newer launcher is out."},
                  {"The answer names a version only; the installer is fetched and its",
                   "signature checked against the key built into this launcher by", "[`install_update`]."}},
                 {kApp},
                 {"The newer version, or `None` when this one is current."},
                 {"Returns [`CommandError::Network`] when the check fails."}},
                {app()}, version_result_type(types)));
    commands.push_back(command(
        "install_update", true,
        {{{"Downloads the newer launcher, checks its signature and starts its",
           "installer, which replaces this launcher and opens the new one. Running", "games keep running."}},
         {kApp},
         {},
         {"Returns [`CommandError::Network`] when there is no update, or the",
          "download, the signature check or the installer start fails."}},
        {app()}, unit_result_type(types)));
    return commands;
}

// Commands are collected first, so a type used by both a command and an event is already entered
// when the events ask for it, and types that only events use come last. References hold a module
// path and a name, not pointers, so they stay valid when the Surface is moved or copied.
Surface bindings_builder() {
    Surface surface;
    surface.commands = collect_command_types(surface.types);
    // The events are added in registration order, which the list keeps.
    surface.events.push_back(Event{"prep", prep_type_ref(surface.types)});
    surface.events.push_back(Event{"progress", progress_type_ref(surface.types)});
    surface.events.push_back(Event{"clients", clients_type_ref(surface.types)});
    surface.events.push_back(Event{"notice", notice_type_ref(surface.types)});
    return surface;
}

} // namespace tovrin_launcher::bindings
