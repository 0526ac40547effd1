/*
 * Checks the command layer at three depths: the argument check called directly on the bindings,
 * the turning of network errors into command errors, and whole calls through a dispatcher over a
 * test launcher state. The table tests compare the refusal text of check_arguments and need
 * neither state nor dispatcher. The dispatcher tests wait for one answer per call and put clients
 * into the shared state by hand, under its mutex. They keep two failures apart: Rejected for
 * arguments that do not fit, and CommandError for a command that ran and failed.
 */
#include "launcher/commands/dispatch.hpp"
#include "launcher/state/clients.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace {

using namespace tovrin_launcher::commands;
using tovrin_launcher::dto::CommandError;
using tovrin_net::NetError;

// For every command: arguments it refuses and the refusal, or none for a command without arguments (which
// takes any argument object).
struct Refusal {
    std::string_view command;
    std::string args;
    std::string text; // empty: accepted
};

// The rows stand in the order of the bindings' command list, because the test pairs the two by
// index; a new command needs its row at the same position. Several accepted rows carry junk on
// purpose: `clients` gets a pid that is text and `accounts` gets an array, and both pass because
// those commands read no arguments.
const Refusal kRefusals[] = {
    {"bootstrap", R"({"junk":1})", ""},
    {"open_url", R"({"url":5})",
     "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
    {"save_settings", R"({})",
     "invalid args `settings` for command `save_settings`: command save_settings missing required key "
     "settings"},
    {"accounts", R"([])", ""},
    {"sign_in", R"({"user":"a","password":null})",
     "invalid args `remember` for command `sign_in`: command sign_in missing required key remember"},
    {"sign_out", R"({"env":"Production","user":"a"})",
     "invalid args `env` for command `sign_out`: unknown variant `Production`, expected one of `production`, "
     "`stablebuild`, `bigfeature`, `dailybuild`, `splitdings`"},
    {"remove_account", R"({"env":"production"})",
     "invalid args `user` for command `remove_account`: command remove_account missing required key user"},
    {"play", R"({"user":"a","world":7})",
     "invalid args `world` for command `play`: invalid type: integer `7`, expected a string"},
    {"clients", R"({"pid":"x"})", ""},
    {"stop_client", R"({"pid":-1})",
     "invalid args `pid` for command `stop_client`: invalid value: integer `-1`, expected u32"},
    {"restart_client", R"({"pid":4294967296})",
     "invalid args `pid` for command `restart_client`: invalid value: integer `4294967296`, expected u32"},
    {"focus_client", R"({"pid":"12"})",
     "invalid args `pid` for command `focus_client`: invalid type: string \"12\", expected u32"},
    {"ping", R"({"hosts":["a",1]})",
     "invalid args `hosts` for command `ping`: invalid type: integer `1`, expected a string"},
    {"game_settings", R"(null)", ""},
    {"import_official_settings", R"({})", ""},
    {"import_settings_file", R"({})", ""},
    {"export_settings_file", R"({})", ""},
    {"dismiss_settings_import", R"({})", ""},
    {"graphics", R"({})", ""},
    {"set_graphics", R"({"options":{"name":"a","value":"b"}})",
     "invalid args `options` for command `set_graphics`: invalid type: map, expected a sequence"},
    {"pause", R"({})", ""},
    {"resume", R"({})", ""},
    {"open_content_folder", R"({})", ""},
    {"check_update", R"({})", ""},
    {"install_update", R"({})", ""},
};

TEST(CommandTable, EveryCommandReadsItsArgumentsAsDescribed) {
    const auto surface = tovrin_launcher::bindings::bindings_builder();
    // The loop indexes kRefusals by the size of the command list, so a difference in length has to
    // end the test here, before a read past the end of the array.
    ASSERT_EQ(surface.commands.size(), std::size(kRefusals));
    for (std::size_t i = 0; i < surface.commands.size(); ++i) {
        const auto& command = surface.commands[i];
        const auto& row = kRefusals[i];
        ASSERT_EQ(command.name, row.command) << "the table follows the bindings' order";
        // No refusal comes back as an empty optional, which value_or turns into the empty text
        // that marks an accepted row.
        const auto refused = check_arguments(command, surface.types, Json::parse(row.args));
        EXPECT_EQ(refused.value_or(""), row.text) << row.command;
    }
}

TEST(CommandTable, ArgumentEdges) {
    const auto surface = tovrin_launcher::bindings::bindings_builder();
    // The written return type keeps this a reference into surface; a deduced one would return a
    // copy of the command.
    auto command = [&](std::string_view name) -> const tovrin_launcher::bindings::Command& {
        for (const auto& c : surface.commands) {
            if (c.name == name) {
                return c;
            }
        }
        throw std::logic_error("no such command");
    };
    // The pids lie around the limits of u32: 4294967295 is the largest value and passes, while the
    // table above has 4294967296 refused. 99999999999999999999 does not fit 64 bits either, so it
    // is parsed as a floating point number and refused as `1e+20`. The array `[12]` counts as an
    // object without keys, not as a positional argument. An option may come as the pair ["a","b"]
    // as well as an object with name and value.
    const struct {
        std::string_view command;
        std::string args;
        std::string text;
    } cases[] = {
        // A missing or null nullable argument is valid; a missing required one is not.
        {"sign_in", R"({"user":"a","remember":false})", ""},
        {"sign_in", R"({"user":"a","password":null,"remember":true,"extra":[1]})", ""},
        {"sign_in", R"({"user":"a","password":3,"remember":true})",
         "invalid args `password` for command `sign_in`: invalid type: integer `3`, expected a string"},
        {"focus_client", R"({"pid":4294967295})", ""},
        {"focus_client", R"({"pid":1.5})",
         "invalid args `pid` for command `focus_client`: invalid type: floating point `1.5`, expected u32"},
        {"focus_client", R"({"pid":99999999999999999999})",
         "invalid args `pid` for command `focus_client`: invalid type: floating point `1e+20`, expected u32"},
        {"focus_client", R"([12])",
         "invalid args `pid` for command `focus_client`: command focus_client missing required key pid"},
        {"ping", R"({"hosts":[]})", ""},
        {"set_graphics", R"({"options":[["a","b"],{"name":"c","value":"d"}]})", ""},
    };
    for (const auto& c : cases) {
        const auto refused = check_arguments(command(c.command), surface.types, Json::parse(c.args));
        EXPECT_EQ(refused.value_or(""), c.text) << c.command << " " << c.args;
    }
}

// Refused and Local hand their own text on unchanged, Background gets a prefix, so "boom" becomes
// "background task failed: boom", and the three errors without a text get a fixed sentence and the
// network kind.
TEST(CommandErrorFromNet, KindsAndTexts) {
    const struct {
        NetError error;
        CommandError expected;
    } cases[] = {
        {NetError{NetError::Refused{"Wrong password!"}}, CommandError::login_refused("Wrong password!")},
        {NetError{NetError::Local{"no content mirror is usable"}},
         CommandError::local("no content mirror is usable")},
        {NetError{NetError::Background{"boom"}}, CommandError::local("background task failed: boom")},
        {NetError{NetError::Captcha{}},
         CommandError::network("Drakensang wants a captcha for this login; sign in again to solve it")},
        {NetError{NetError::SessionExpired{}}, CommandError::network("the session expired, log in again")},
        {NetError{NetError::RootKey{}}, CommandError::network("the portal's root key is invalid")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_error_from_net(c.error), c.expected) << c.error.display();
    }
}

// The command fixture is no gtest fixture by itself, so ::testing::Test is joined to it here.
class DispatchTest : public ::testing::Test, public tovrin_test::CommandFixture {};

TEST_F(DispatchTest, NamesAreMatchedExactly) {
    // These names miss a served one by letter case, a trailing blank, a lost letter or an added
    // digit, or are empty. An unserved name gives no answer at all, which is different from a
    // Rejected answer.
    for (const std::string_view name : {"Clients", "clients ", "client", "", "pause2"}) {
        EXPECT_FALSE(call(name, "{}")) << name;
    }
    EXPECT_EQ(command_not_found("Pause"), "command Pause not found");
}

TEST_F(DispatchTest, ClientsAnswersTheListAsJson) {
    auto empty = call("clients", "{}");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(std::holds_alternative<Ok>(*empty));
    EXPECT_EQ(std::get<Ok>(*empty).value.dump(), "[]");

    {
        // The block releases the mutex before the next call, because the command has to read the
        // same list. The entry has no process handle, which listing does not need.
        std::lock_guard lock(state->clients_mutex);
        state->clients.push_back({"Alice", "w1.example", "World \"One\"", 4242, 1700000000,
                                  tovrin_core::env::Environment::Bigfeature, home / "a", nullptr});
    }
    auto listed = call("clients", "{}");
    ASSERT_TRUE(listed && std::holds_alternative<Ok>(*listed));
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // spelling. The root folder and the process handle of the entry do not appear in the answer.
    EXPECT_EQ(std::get<Ok>(*listed).value.dump(),
              R"([{"pid":4242,"user":"Alice","world":"w1.example","worldName":"World \"One\"",)"
              R"("env":"bigfeature","started":1700000000}])");
}

TEST_F(DispatchTest, StopClientAnswersFromItsTask) {
    // The client list is empty, so pid 77 is unknown whatever the system runs under that number.
    // The number passes the argument check and fails in the command; the same digits as text are
    // refused before that.
    auto unknown = call("stop_client", R"({"pid":77})");
    ASSERT_TRUE(unknown);
    ASSERT_TRUE(std::holds_alternative<CommandError>(*unknown));
    EXPECT_EQ(std::get<CommandError>(*unknown), CommandError::local("that game is no longer running"));

    auto refused = call("stop_client", R"({"pid":"77"})");
    ASSERT_TRUE(refused && std::holds_alternative<Rejected>(*refused));
    EXPECT_EQ(std::get<Rejected>(*refused).text,
              "invalid args `pid` for command `stop_client`: invalid type: string \"77\", expected u32");

    // A running client is stopped and the answer is null.
    auto started = tovrin_platform::system_processes().spawn(
        {.program = stand_in_client(home / "loc" / "DSOClient" / "dlcache"), .args = {"600"}});
    ASSERT_TRUE(started);
    auto handle = std::make_shared<tovrin_launcher::state::ClientProcess>();
    handle->process = *started;
    {
        std::lock_guard lock(state->clients_mutex);
        // The entry has to carry the real pid of the spawned process, since the command finds the
        // client by it. The handle is shared with the test, which can therefore still poll the
        // process after stopping.
        state->clients.push_back({"bob", "w2", "Two", handle->process->pid(), 0,
                                  tovrin_core::env::Environment::Production, home / "loc", handle});
    }
    auto stopped = call("stop_client", fmt::format(R"({{"pid":{}}})", handle->process->pid()));
    ASSERT_TRUE(stopped && std::holds_alternative<Ok>(*stopped));
    EXPECT_TRUE(std::get<Ok>(*stopped).value.is_null());
    // Nothing here waits for the process, so it must already have ended when the answer arrives.
    EXPECT_EQ(handle->process->poll(), tovrin_platform::ProcessStatus::Ended);
}

} // namespace
