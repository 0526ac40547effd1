/*
 * Runs the game settings commands through a dispatcher over a test state whose file system can be
 * made to fail and whose file dialog gives prepared answers. Two folders matter: official(), which
 * is found through TMPDIR, and here(), the game folder of the production environment. A test
 * places files there, calls a command by name, compares the answer as one text and then looks at
 * the files, their backups and the offered flag. A client entry added to the state by hand stands
 * for a running game, which blocks imports and graphics changes but neither export nor reading.
 */
#include "launcher/commands/game_settings.hpp"
#include "launcher/game_settings/files.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/call_command.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/test_services.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

using namespace tovrin_launcher::commands;
using tovrin_launcher::dto::CommandError;
using tovrin_platform::FileDialogRequest;
using tovrin_test::read_file;
using tovrin_test::write_file;
namespace stdfs = std::filesystem;

// The text has to begin with `<?xml` and hold a Settings element to be accepted; tests below take
// away one or the other, or put bytes in front, to get a refusal.
const std::string kSettings =
    "<?xml version=\"1.0\"?>\n<Settings>\n<Graphics shadowquality=\"2\" gamma=\"1.300000\"/>\n</Settings>\n";
// An owned string, so that the tests can put the kind of the error in front of it with +.
const std::string kCloseGame(kCloseGameFirst);

// Bases are constructed before members and in the order they are listed. StateFixture asks for its
// services during construction and they refer to fs, so fs has to sit in a base listed before
// StateFixture; as a plain member of the test class it would not exist yet. It is also destroyed
// after the state.
struct FaultyFsHolder {
    tovrin_test::FaultyFs fs;
};

// The state over a fault-injecting file system, with the user's temporary folder (where the official
// launcher's game folder lies) inside the test's folder.
class GameSettingsCommands : public ::testing::Test,
                             protected FaultyFsHolder,
                             public tovrin_test::StateFixture {
  protected:
    GameSettingsCommands()
        : StateFixture(
              [this] { return tovrin_test::test_services(tovrin_core::runtime::system_clock(), fs); }),
          dispatcher(make_dispatcher(state)) {
        // The value is copied because setenv may invalidate the pointer that getenv returned. A
        // variable that was not set leaves old_tmpdir_ empty, which the destructor answers with
        // unsetenv and not with an empty value.
        if (const char* old = std::getenv("TMPDIR")) {
            old_tmpdir_ = old;
        }
        // The environment belongs to the whole process, so the change would reach later tests if
        // the destructor did not undo it.
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
    }
    ~GameSettingsCommands() override {
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    [[nodiscard]] stdfs::path official() const { return home / "tmp" / "DSOClient"; }
    [[nodiscard]] stdfs::path here() const { return home / "content" / "production" / "DSOClient"; }

    // The JSON of a successful answer, or the error as "kind: message", or the framework's refusal.
    std::string call(std::string_view name, const std::string& args = "{}") {
        const auto answer = tovrin_test::call_command(*dispatcher, name, Json::parse(args));
        if (!answer) {
            return "unserved";
        }
        if (const auto* ok = std::get_if<Ok>(&*answer)) {
            return ok->value.dump();
        }
        if (const auto* error = std::get_if<CommandError>(&*answer)) {
            return std::string(tovrin_launcher::dto::kind_name(error->kind)) + ": " + error->message;
        }
        return "rejected: " + std::get<Rejected>(*answer).text;
    }

    // A game client of the current environment, as far as the running check can tell.
    void game_runs() {
        std::lock_guard lock(state->clients_mutex);
        // The entry matches here() in both environment and root folder. It has no process handle,
        // and the pid need not exist: the entry alone makes the commands see a running game.
        state->clients.push_back({"a", "w", "W", 4242, 0, tovrin_core::env::Environment::Production,
                                  home / "content" / "production", nullptr});
    }

    // Reads the flag from the settings in memory; whether it also reached the disk is checked
    // separately on settings.toml.
    [[nodiscard]] bool offered() { return tovrin_launcher::state::settings_snapshot(*state).import_offered; }

    std::unique_ptr<Dispatcher> dispatcher;

  private:
    std::optional<std::string> old_tmpdir_;
};

const tovrin_platform::FileFilter kSettingsFilter{"Drakensang Online settings", {"xml"}};

TEST_F(GameSettingsCommands, GameSettingsTellsWhereTheSettingsStand) {
    EXPECT_EQ(call("game_settings"), R"({"official":false,"here":false,"offered":false})");

    // The content is no valid settings file on purpose: this command reports only whether a file
    // is there, and further down even an empty one counts.
    write_file(official() / "settings.xml", "anything");
    stdfs::create_directories(here() / "settings.xml"); // a folder is no settings file
    EXPECT_EQ(call("game_settings"), R"({"official":true,"here":false,"offered":false})");

    // The folder has to go first, as a file cannot be written under its name.
    stdfs::remove(here() / "settings.xml");
    write_file(here() / "settings.xml", "");
    tovrin_launcher::state::mark_import_offered(*state);
    EXPECT_EQ(call("game_settings"), R"({"official":true,"here":true,"offered":true})");
}

TEST_F(GameSettingsCommands, ImportOfficialCopiesTheSettingsAndEveryLayout) {
    // A layout's name is two numbers joined by an underscore, with a lower-case .xml. So 7_1.xml
    // and 12_34.xml are copied and make 2 characters, while 5.xml lacks the second number and
    // 6_7.XML has the wrong case.
    write_file(official() / "settings.xml", kSettings);
    write_file(official() / "7_1.xml", "<layout one/>");
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 2 bytes and 12 characters make 14. The bytes are not valid UTF-8 either, and a layout is
    // still copied as it is.
    write_file(official() / "12_34.xml", std::string("\xFF\x00 not checked", 14));
    write_file(official() / "5.xml", "not a layout");
    write_file(official() / "6_7.XML", "not a layout");
    write_file(here() / "7_1.xml", "old layout");

    EXPECT_EQ(call("import_official_settings"), R"({"settings":true,"characters":2})");
    EXPECT_EQ(read_file(here() / "settings.xml"), kSettings);
    EXPECT_EQ(read_file(here() / "7_1.xml"), "<layout one/>");
    // A backup appears only where a file was replaced: 7_1.xml had an older copy here,
    // settings.xml did not.
    EXPECT_EQ(read_file(here() / "7_1.xml.bak"), "old layout");
    EXPECT_EQ(read_file(here() / "12_34.xml"), std::string("\xFF\x00 not checked", 14));
    EXPECT_FALSE(stdfs::exists(here() / "5.xml"));
    EXPECT_FALSE(stdfs::exists(here() / "6_7.XML"));
    EXPECT_FALSE(stdfs::exists(here() / "settings.xml.bak"));
    EXPECT_TRUE(offered());
    EXPECT_NE(read_file(home / "config" / "settings.toml").find("importOffered = true"), std::string::npos)
        << "the answered offer is saved";
}

TEST_F(GameSettingsCommands, ImportOfficialCountsWhatCameAlong) {
    write_file(official() / "3_3.xml", "layout");
    EXPECT_EQ(call("import_official_settings"), R"({"settings":false,"characters":1})");

    // The layout copied by the first call still lies in here(), yet the second answer says 0
    // characters: the numbers describe what this call copied, not what the folder holds.
    stdfs::remove(official() / "3_3.xml");
    write_file(official() / "settings.xml", kSettings);
    EXPECT_EQ(call("import_official_settings"), R"({"settings":true,"characters":0})");
}

TEST_F(GameSettingsCommands, ImportOfficialFailures) {
    // Nothing there: not found, and the offer still counts as answered.
    EXPECT_EQ(call("import_official_settings"), "local: no Drakensang Online settings found on this PC");
    EXPECT_TRUE(offered());

    // A file that is no settings file is refused and nothing is copied.
    write_file(official() / "settings.xml", "<Settings>");
    // The layout could be copied on its own, but the settings file is checked before anything is
    // written, so not even the target folder is created.
    write_file(official() / "1_1.xml", "layout");
    EXPECT_EQ(call("import_official_settings"), "local: that file is not a Drakensang Online settings file");
    EXPECT_FALSE(stdfs::exists(here()));

    // A folder with a layout's name fails when its turn comes; what was copied before it stays.
    write_file(official() / "settings.xml", kSettings);
    // The valid layout is taken away so that only the folder named like one is left. The settings
    // are copied first, then reading the folder fails, and the copy already made is not taken
    // back.
    stdfs::remove(official() / "1_1.xml");
    stdfs::create_directories(official() / "2_2.xml");
    EXPECT_EQ(call("import_official_settings"), "local: Is a directory (os error 21)");
    EXPECT_EQ(read_file(here() / "settings.xml"), kSettings);

    // A failed final write names the file.
    stdfs::remove(official() / "2_2.xml");
    // The new content reaches settings.xml by a rename as the last step, so failing the rename
    // tests the end of the write. The message carries the full path of the target, unlike the read
    // error above.
    fs.fail(tovrin_test::FaultyFs::Op::Rename, "settings.xml", EIO);
    EXPECT_EQ(call("import_official_settings"),
              "local: " + (here() / "settings.xml").string() + ": Input/output error (os error 5)");
}

TEST_F(GameSettingsCommands, ImportOfficialWaitsForTheGameToClose) {
    write_file(official() / "settings.xml", kSettings);
    game_runs();
    EXPECT_EQ(call("import_official_settings"), "local: " + kCloseGame);
    // The check for a running game comes before the offer is marked, so the player can still take
    // it up later. This differs from finding no settings, which does count as an answer.
    EXPECT_FALSE(offered()) << "the offer stays unanswered";
    EXPECT_FALSE(stdfs::exists(here() / "settings.xml"));
}

TEST_F(GameSettingsCommands, ImportSettingsFile) {
    // Cancelled: false, and the dialog was the open dialog with the settings filter.
    EXPECT_EQ(call("import_settings_file"), "false");
    ASSERT_EQ(file_dialog.shown().size(), 1u);
    EXPECT_EQ(
        file_dialog.shown()[0],
        (FileDialogRequest{FileDialogRequest::Kind::Open, "Load game settings", "", {kSettingsFilter}}));

    const auto picked = home / "picked" / "mine.xml";
    write_file(picked, kSettings);
    write_file(here() / "settings.xml", "old settings");
    file_dialog.will_answer(picked);
    EXPECT_EQ(call("import_settings_file"), "true");
    EXPECT_EQ(read_file(here() / "settings.xml"), kSettings);
    EXPECT_EQ(read_file(here() / "settings.xml.bak"), "old settings");

    // Each case adds to a valid file just what breaks it. The byte order mark is valid UTF-8 but
    // moves `<?xml` away from the start; \xC3 opens a two-byte character that never ends; the
    // spaces alone fill 1 MiB, so the file is larger than that by the length of kSettings.
    const struct {
        std::string bytes; // none: no file at all
        std::string answer;
    } refusals[] = {
        {"\xEF\xBB\xBF" + kSettings, "local: that file is not a Drakensang Online settings file"},
        {kSettings + "\xC3", "local: stream did not contain valid UTF-8"},
        {kSettings + std::string(1024 * 1024, ' '), "local: that file is too large to be game settings"},
    };
    for (const auto& refusal : refusals) {
        write_file(picked, refusal.bytes);
        file_dialog.will_answer(picked);
        EXPECT_EQ(call("import_settings_file"), refusal.answer);
        // The refused files contain the valid settings plus extra bytes, so an exact comparison
        // would notice if one of them had been copied.
        EXPECT_EQ(read_file(here() / "settings.xml"), kSettings) << refusal.answer;
    }
    file_dialog.will_answer(home / "picked" / "gone.xml");
    EXPECT_EQ(call("import_settings_file"), "local: No such file or directory (os error 2)");
}

TEST_F(GameSettingsCommands, ImportSettingsFileWaitsForTheGameBeforeAnyDialog) {
    game_runs();
    file_dialog.will_answer(home / "x.xml");
    EXPECT_EQ(call("import_settings_file"), "local: " + kCloseGame);
    // A path was prepared, but the dialog must not even open: the player should not pick a file
    // only to be refused afterwards.
    EXPECT_TRUE(file_dialog.shown().empty());
}

TEST_F(GameSettingsCommands, ExportSettingsFile) {
    // There are no settings here yet, and the answer is still false and not an error, so the
    // dialog comes before the look at the file.
    EXPECT_EQ(call("export_settings_file"), "false");
    ASSERT_EQ(file_dialog.shown().size(), 1u);
    EXPECT_EQ(file_dialog.shown()[0], (FileDialogRequest{FileDialogRequest::Kind::Save,
                                                         "Save game settings",
                                                         "drakensang-settings.xml",
                                                         {kSettingsFilter}}));

    // Nothing to export: refused although a path was picked, and nothing is written there.
    const auto picked = home / "out" / "saved.xml";
    // The folder has to exist beforehand, since export does not create one, as the last case of
    // this test shows.
    stdfs::create_directories(picked.parent_path());
    file_dialog.will_answer(picked);
    EXPECT_EQ(call("export_settings_file"),
              "local: the game has not saved any settings yet; play once first");
    EXPECT_FALSE(stdfs::exists(picked));

    // Only a valid settings file goes out.
    write_file(here() / "settings.xml", "<?xml?>");
    file_dialog.will_answer(picked);
    EXPECT_EQ(call("export_settings_file"), "local: that file is not a Drakensang Online settings file");
    EXPECT_FALSE(stdfs::exists(picked));

    // Written in place over what was there, without a backup; a running game is no obstacle.
    write_file(here() / "settings.xml", kSettings);
    // The old file is longer than the new content, so a write that did not cut it off would leave
    // a tail behind and fail the comparison.
    write_file(picked, "an older export that was longer than the settings themselves" + kSettings);
    game_runs();
    file_dialog.will_answer(picked);
    EXPECT_EQ(call("export_settings_file"), "true");
    EXPECT_EQ(read_file(picked), kSettings);
    EXPECT_FALSE(stdfs::exists(picked.string() + ".bak"));

    file_dialog.will_answer(home / "no-such-folder" / "x.xml");
    EXPECT_EQ(call("export_settings_file"), "local: No such file or directory (os error 2)");
}

TEST_F(GameSettingsCommands, GraphicsReadsTheOptions) {
    // Null options mean that there is no settings file; an empty list, as in the first case
    // further down, means a Graphics element without attributes.
    EXPECT_EQ(call("graphics"), R"({"options":null,"running":false})");
    stdfs::create_directories(here() / "settings.xml");
    EXPECT_EQ(call("graphics"), R"({"options":null,"running":false})") << "a folder is no settings file";
    stdfs::remove(here() / "settings.xml");

    write_file(here() / "settings.xml", kSettings);
    // The options keep the order of the attributes in the file, and their values stay text: gamma
    // is "1.300000" and not 1.3.
    EXPECT_EQ(call("graphics"),
              R"({"options":[{"name":"shadowquality","value":"2"},{"name":"gamma","value":"1.300000"}],)"
              R"("running":false})");
    // A running game only changes the flag; reading is still allowed. All the cases below run with
    // it, so their answers say true.
    game_runs();
    EXPECT_EQ(call("graphics"),
              R"({"options":[{"name":"shadowquality","value":"2"},{"name":"gamma","value":"1.300000"}],)"
              R"("running":true})");

    // Entities are decoded on reading: `&quot;&amp;` becomes a quote and an ampersand, and the
    // backslash in the expected answer is only JSON's escape for that quote. An attribute given
    // twice makes the element malformed, and the Graphics element is not looked for when the file
    // has no `<?xml` at its start.
    const struct {
        std::string bytes;
        std::string answer;
    } cases[] = {
        {"<?xml?><Settings><Graphics/></Settings>", R"({"options":[],"running":true})"},
        {"<?xml?><Settings><Graphics a=\"&quot;&amp;\"></Graphics></Settings>",
         R"({"options":[{"name":"a","value":"\"&"}],"running":true})"},
        {"<?xml?><Settings><Graphics a=\"1\" a=\"2\"/></Settings>",
         "local: the <Graphics> element is malformed"},
        {"<?xml?><Settings></Settings>", "local: the settings have no <Graphics> element"},
        {"<Settings><Graphics/></Settings>", "local: that file is not a Drakensang Online settings file"},
    };
    for (const auto& c : cases) {
        write_file(here() / "settings.xml", c.bytes);
        EXPECT_EQ(call("graphics"), c.answer) << c.bytes;
    }
}

TEST_F(GameSettingsCommands, SetGraphicsRewritesTheElementAndKeepsABackup) {
    const std::string before = "<?xml version=\"1.0\"?>\r\n<Settings>\r\n  <Graphics a=\"1\" b='2'>\r\n"
                               "    <Extra x=\"&amp;\"/>\r\n  </Graphics>\r\n</Settings>";
    write_file(here() / "settings.xml", before);
    // The given options replace the whole attribute list instead of being merged into it: a
    // disappears, b gets its new value and shadowquality is added, in the order of the call.
    EXPECT_EQ(call("set_graphics", R"({"options":[{"name":"b","value":"say \"hi\" & bye\r"},)"
                                   R"({"name":"shadowquality","value":"0"}]})"),
              "null");
    // Outside the start tag every byte stays, including the CRLF line ends, the child element and
    // the missing final line end. The carriage return in the value is written as `&#13;`, because
    // an XML reader would turn a literal one into a space.
    EXPECT_EQ(read_file(here() / "settings.xml"),
              "<?xml version=\"1.0\"?>\r\n<Settings>\r\n  <Graphics b=\"say &quot;hi&quot; &amp; bye&#13;\" "
              "shadowquality=\"0\">\r\n    <Extra x=\"&amp;\"/>\r\n  </Graphics>\r\n</Settings>");
    EXPECT_EQ(read_file(here() / "settings.xml.bak"), before);
    // Reading the file back gives exactly the values that were set, so escaping and decoding
    // match.
    EXPECT_EQ(
        call("graphics"),
        R"({"options":[{"name":"b","value":"say \"hi\" & bye\r"},{"name":"shadowquality","value":"0"}],)"
        R"("running":false})");
}

TEST_F(GameSettingsCommands, SetGraphicsRefusalsLeaveTheFileAsItWas) {
    // A missing file is an error here, while graphics answers it with null options. The empty list
    // passes the other checks, so the file is the only reason left.
    EXPECT_EQ(call("set_graphics", R"({"options":[]})"), "local: No such file or directory (os error 2)");

    const std::string before = "<?xml?><Settings><Graphics a=\"1\"/></Settings>";
    write_file(here() / "settings.xml", before);
    const struct {
        std::string options;
        std::string answer;
    } cases[] = {
        {R"([{"name":"a.b","value":"1"}])", "local: \"a.b\" is not a valid setting name"},
        {R"([{"name":"ok","value":"1"},{"name":"","value":"1"}])", "local: \"\" is not a valid setting name"},
        {R"([{"name":"a","value":"1"},{"name":"a","value":"2"}])", "local: \"a\" is given more than once"},
        {R"([{"name":"a","value":"\u0001"}])",
         "local: the value of \"a\" holds a character that a settings file cannot store"},
        {R"([{"name":"a"}])",
         "rejected: invalid args `options` for command `set_graphics`: missing field `value`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("set_graphics", R"({"options":)" + c.options + "}"), c.answer) << c.options;
        EXPECT_EQ(read_file(here() / "settings.xml"), before) << c.options;
        // No backup means that the options were checked before anything was touched on disk.
        EXPECT_FALSE(stdfs::exists(here() / "settings.xml.bak")) << c.options;
    }

    // The name has to match as a whole; an element that only begins with Graphics does not count.
    write_file(here() / "settings.xml", "<?xml?><Settings><GraphicsCard/></Settings>");
    EXPECT_EQ(call("set_graphics", R"({"options":[]})"), "local: the settings have no <Graphics> element");

    // The usable file is put back and the option is a valid one, so the running game is the only
    // possible reason for the refusal.
    write_file(here() / "settings.xml", before);
    game_runs();
    EXPECT_EQ(call("set_graphics", R"({"options":[{"name":"a","value":"2"}]})"), "local: " + kCloseGame);
    EXPECT_EQ(read_file(here() / "settings.xml"), before);
}

TEST_F(GameSettingsCommands, SetGraphicsReportsAFailedWrite) {
    const std::string before = "<?xml?><Settings><Graphics a=\"1\"/></Settings>";
    write_file(here() / "settings.xml", before);
    // The new content goes into a file beside settings.xml first, and failing that write means the
    // real file is never replaced. The message names the part file, while a failed rename names
    // the target.
    fs.fail(tovrin_test::FaultyFs::Op::Write, "settings.xml.tovrin-part", ENOSPC);
    EXPECT_EQ(call("set_graphics", R"({"options":[{"name":"a","value":"2"}]})"),
              "local: " + (here() / "settings.xml.tovrin-part").string() +
                  ": No space left on device (os error 28)");
    EXPECT_EQ(read_file(here() / "settings.xml"), before);
    EXPECT_EQ(read_file(here() / "settings.xml.bak"), before) << "the backup made before the write stays";
}

} // namespace
