/*
 * Checks how a Settings record becomes the TOML text of settings.toml and comes back from it. The
 * text tests compare render_settings with exact bytes and read them again with settings_from_toml;
 * the loading tests compare a file's result with the sanitised defaults plus the change expected.
 * In the saving tests a FileState carries the verdict of load_settings on the old file into
 * write_settings, where backup_pending means that the old bytes go to settings.toml.bak first.
 * FaultyFs makes chosen file operations fail, and ScopedCapture collects the log events.
 */
#include "launcher/settings/settings.hpp"

#include "core/log/log.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

namespace settings = tovrin_launcher::settings;
namespace tlog = tovrin_core::log;
using namespace tovrin_launcher::dto;
using settings::FileContents;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::scope::Scope;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::write_file;

// Ends the unknown-variant message both for `env` and for a key under `profiles`. The load table
// compares messages whole, so the order of the names and the backticks count.
const std::string kEnvNames = "one of `production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`";

// The default root depends on the machine's temporary folder, so the expected text asks for it
// instead of spelling it out. Pasting it between plain double quotes works as long as that path
// needs no other string form.
std::string default_root() {
    return settings::default_settings().content_root;
}

// A record that needs every string form, key form and table of the file.
Settings full_settings() {
    Settings s;
    // The values here lie within the limits of sanitising: an absolute root, parallel at its top
    // of 32 and a window larger than 640 by 400.
    s.content_root = "/home/ann/Spiele/tovrin";
    s.env = Environment::Dailybuild;
    s.lang = Lang::Pt;
    s.scope = Scope::Required;
    s.parallel = 32;
    s.window = Window::windowed(1280, 720);
    s.fast_streaming = false;
    s.hide_on_launch = true;
    s.import_offered = true;
    Profile& production = s.profiles[Environment::Production];
    production.accounts = {"Alice",      "tab\there",  "say \"hi\"",  "back\\slash", "it's \"x\"",
                           "two\nlines", "O'Brien\\x", "it's \"\"\"", "bell\x07",    "a\x01\nb\"\"\"c"};
    // The ids span the whole u32 range, 0 to 4294967295. The keys cover a bare key, one quoted for
    // its space, one in single quotes for its double quote, and one whose apostrophe rules out
    // single quotes, so its backslash is doubled. The file lists them sorted, with it's\x ahead of
    // o"neil, whatever the order here.
    production.account_ids = {{"alice", 0}, {"bob smith", 12}, {"o\"neil", 4294967295u}, {"it's\\x", 5}};
    production.last_account = "Alice";
    production.last_world = "eu1.drakensang.com";
    // TOML allows no multi-line string as a key, so the line break in "a\nb" is written as an
    // escape, unlike the one in an account name.
    production.game_servers = {{"eu1.drakensang.com", "10.0.0.1:9000"}, {"a\nb", "x"}};
    // An empty profile is still written, with an empty accounts list and both sub-tables; the last
    // account and last world, being unset, are left out.
    s.profiles[Environment::Stablebuild] = Profile{};
    Profile& split = s.profiles[Environment::Splitdings];
    split.accounts = {"solo"};
    split.last_world = "w";
    return s;
}

const char* const kFullText = R"(contentRoot = "/home/ann/Spiele/tovrin"
env = "dailybuild"
lang = "pt"
scope = "required"
parallel = 32
fastStreaming = false
hideOnLaunch = true
importOffered = true

[window]
mode = "windowed"
width = 1280
height = 720

[profiles.production]
accounts = [
    "Alice",
    "tab\there",
    'say "hi"',
    'back\slash',
    """it's "x"""",
    """
two
lines""",
    '''O'Brien\x''',
    '''it's """''',
    "bell\u0007",
    """
a\u0001
b""\"c""",
]
lastAccount = "Alice"
lastWorld = "eu1.drakensang.com"

[profiles.production.accountIds]
alice = 0
"bob smith" = 12
"it's\\x" = 5
'o"neil' = 4294967295

[profiles.production.gameServers]
"a\nb" = "x"
"eu1.drakensang.com" = "10.0.0.1:9000"

[profiles.stablebuild]
accounts = []

[profiles.stablebuild.accountIds]

[profiles.stablebuild.gameServers]

[profiles.splitdings]
accounts = ["solo"]
lastWorld = "w"

[profiles.splitdings.accountIds]

[profiles.splitdings.gameServers]
)";

// Shows what is written for unset parts: a compact window has no width or height, and a record
// without profiles ends in a bare [profiles] header, which the full record does not have.
TEST(SettingsText, DefaultRecordLayout) {
    EXPECT_EQ(settings::render_settings(settings::default_settings()),
              "contentRoot = \"" + default_root() +
                  "\"\nenv = \"production\"\nlang = \"en\"\nscope = \"full\"\nparallel = 16\n"
                  "fastStreaming = true\nhideOnLaunch = false\nimportOffered = false\n\n[window]\n"
                  "mode = \"compact\"\n\n[profiles]\n");
}

// The comparison with kFullText pins the layout; reading the text back then proves that it means
// the same record, as a wrong escape copied into both the writer and kFullText would still compare
// equal as text.
TEST(SettingsText, FullRecordLayoutWithEveryStringForm) {
    const std::string text = settings::render_settings(full_settings());
    EXPECT_EQ(text, kFullText);
    const auto back = settings::settings_from_toml(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full_settings());
}

// Puts each text in every kind of place a string can take in the file: a plain value, a list
// entry, a table key and an optional value. Keys matter on their own because the multi-line forms
// are not open to them.
TEST(SettingsText, StringFormsReadBackAsTheyWere) {
    // Texts at the edges of each form: quotes next to the delimiters, runs of quotes, tabs, DEL.
    const std::string texts[] = {"",
                                 "\"",
                                 "'",
                                 "\"'",
                                 "'\"",
                                 "''\"",
                                 "x\"\"",
                                 "\"\"\"\"",
                                 "\"\"\"\"\"\"\"\\",
                                 "'''\\",
                                 "'''\"\"\"",
                                 "\t'\t\\",
                                 "C:\\Games\\tovrin",
                                 "\x7f",
                                 "\n",
                                 "\n\n'''\"\"\"\x1b\"",
                                 "\r\n",
                                 "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xae"};
    for (const auto& t : texts) {
        Settings s;
        // settings_from_toml does not sanitise, so even an empty root and a repeated account come
        // back unchanged. Through load_settings this comparison would fail for such texts.
        s.content_root = t;
        // Two entries bring out the list layout with one name per line; a single one would stay on
        // the line of the key.
        s.profiles[Environment::Bigfeature].accounts = {t, t};
        s.profiles[Environment::Bigfeature].account_ids = {{t, 1}};
        s.profiles[Environment::Bigfeature].last_account = t;
        const std::string text = settings::render_settings(s);
        const auto back = settings::settings_from_toml(text);
        // The rendered text is printed with the error, since the text of the case alone does not
        // show which string form was chosen.
        ASSERT_TRUE(back) << text << "\n" << back.error();
        EXPECT_EQ(*back, s) << text;
    }
    Settings tricky;
    // The loop accepts any form that reads back the same. This pins the choice for a Windows path:
    // single quotes with the backslash left single, not double quotes with it doubled.
    tricky.content_root = "C:\\Games";
    EXPECT_TRUE(settings::render_settings(tricky).starts_with("contentRoot = 'C:\\Games'\n"));
}

// The file's layout depends on the number of accounts: one name stays on the line of its key,
// while two take four lines, namely the opening bracket, each name with a comma after it, and the
// closing bracket.
TEST(SettingsText, OneAccountOnOneLineTwoOnFour) {
    Settings s;
    s.content_root = "/r";
    s.profiles[Environment::Production].accounts = {"Solo"};
    EXPECT_NE(settings::render_settings(s).find("\n[profiles.production]\naccounts = [\"Solo\"]\n\n"
                                                "[profiles.production.accountIds]\n\n"
                                                "[profiles.production.gameServers]\n"),
              std::string::npos);
    s.profiles[Environment::Production].accounts = {"A", "B"};
    EXPECT_NE(settings::render_settings(s).find("accounts = [\n    \"A\",\n    \"B\",\n]\n"),
              std::string::npos);
}

// ------------------------------------------------------------------------------------------ loading

struct LoadCase {
    // Printed with a failed check, because all cases run inside one test.
    const char* name;
    std::string text;
    std::function<void(Settings&)> expect; // applied to the sanitised defaults; empty when disregarded
    std::string error;                     // the warning's text when disregarded
};

// For a file that is accepted, expect changes the defaults; where nothing usable remains, as with
// a relative root, it is a function with an empty body. nullptr means something else: the whole
// file is disregarded with one warning. The cases "not UTF-8" and "not TOML" have an empty body
// too, because such files give the defaults without any log event.
std::vector<LoadCase> load_cases() {
    // The older layout, with one set of account keys at the top level. These keys go into the
    // production profile only if the file has no such profile; beside one, the whole set is
    // dropped, so the last account and last world are not merged in either.
    const std::string legacy = "accounts = [\"Old\"]\naccount_ids = { old = 1 }\nlast_account = \"Old\"\n"
                               "last_world = \"w1\"\n";
    // An error has the reason on its first line and the path of the key on the second, each ended
    // by a line break. For parallel, the type comes before the limits: 300 does not fit a u8 and
    // costs the whole file, while 40 fits and is lowered to 32, and 0 is raised to 1. The value 8
    // is read as 16, but 9 stays 9. With both scope and parallel wrong, parallel is the one
    // reported, although scope stands first in the file.
    return {
        {"only lang", "lang = \"de\"\n", [](Settings& s) { s.lang = Lang::De; }, ""},
        {"byte order mark", "\xEF\xBB\xBFlang = \"de\"\n", [](Settings& s) { s.lang = Lang::De; }, ""},
        {"not UTF-8", "lang = \"d\xff\"\n", [](Settings&) {}, ""},
        {"not TOML", "lang = \n", [](Settings&) {}, ""},
        {"parallel 8 is read as 16", "parallel = 8\n", [](Settings& s) { s.parallel = 16; }, ""},
        {"parallel 0", "parallel = 0\n", [](Settings& s) { s.parallel = 1; }, ""},
        {"parallel 40", "parallel = 40\n", [](Settings& s) { s.parallel = 32; }, ""},
        {"parallel 9", "parallel = 9\n", [](Settings& s) { s.parallel = 9; }, ""},
        {"parallel 300", "parallel = 300\n", nullptr,
         "invalid value: integer `300`, expected u8\nin `parallel`\n"},
        {"parallel 1.5", "parallel = 1.5\n", nullptr,
         "invalid type: floating point `1.5`, expected u8\nin `parallel`\n"},
        {"parallel before scope", "scope = \"all\"\nparallel = -1\n", nullptr,
         "invalid value: integer `-1`, expected u8\nin `parallel`\n"},
        {"window mode default", "[window]\nmode = \"default\"\nwidth = 5\n",
         [](Settings& s) { s.window = Window::compact(); }, ""},
        {"small windowed", "[window]\nmode = \"windowed\"\nwidth = 300\nheight = 200\n",
         [](Settings& s) { s.window = Window::windowed(640, 400); }, ""},
        {"window as an array", "window = [\"windowed\", 800, 600]\n",
         [](Settings& s) { s.window = Window::windowed(800, 600); }, ""},
        {"windowed without width", "[window]\nmode = \"windowed\"\nheight = 600\n", nullptr,
         "missing field `width`\nin `window`\n"},
        {"window without mode", "[window]\nwidth = 600\n", nullptr, "missing field `mode`\nin `window`\n"},
        {"window mode not text", "[window]\nmode = 1\n", nullptr,
         "invalid type: integer `1`, expected variant identifier\nin `window.mode`\n"},
        {"window mode capital", "[window]\nmode = \"Compact\"\n", nullptr,
         "unknown variant `Compact`, expected one of `compact`, `windowed`, `fullscreen`\nin "
         "`window.mode`\n"},
        {"window not a table", "window = \"compact\"\n", nullptr,
         "invalid type: string \"compact\", expected internally tagged enum Window\nin `window`\n"},
        {"window height too large", "[window]\nmode = \"windowed\"\nwidth = 800\nheight = 70000\n", nullptr,
         "invalid value: integer `70000`, expected u16\nin `window.height`\n"},
        {"legacy keys move into production", legacy,
         [](Settings& s) {
             // The defaults hold no profile, so indexing creates the production one here.
             Profile& p = s.profiles[Environment::Production];
             p.accounts = {"Old"};
             p.account_ids = {{"old", 1}};
             p.last_account = "Old";
             p.last_world = "w1";
         },
         ""},
        {"legacy keys dropped beside a production profile",
         legacy + "[profiles.production]\naccounts = [\"New\"]\n",
         [](Settings& s) { s.profiles[Environment::Production].accounts = {"New"}; }, ""},
        {"accountIds wins over account_ids", "account_ids = { a = 1 }\naccountIds = { a = 2 }\n",
         [](Settings& s) {
             // Both spellings sit at the top level, so the winning value 2 moves into production
             // as well; the 1 under account_ids is lost although it comes first in the file.
             s.profiles[Environment::Production].account_ids = {{"a", 2}};
         },
         ""},
        {"relative content root", "contentRoot = \"Games\"\n", [](Settings&) {}, ""},
        {"empty content root", "contentRoot = \"\"\n", [](Settings&) {}, ""},
        {"drive letter root", "contentRoot = 'D:\\Games'\n", [](Settings&) {}, ""},
        {"absolute content root", "contentRoot = \"/srv/games\"\n",
         [](Settings& s) { s.content_root = "/srv/games"; }, ""},
        {"blank and repeated accounts",
         "[profiles.bigfeature]\naccounts = [\"Alice\", \"alice\", \" \", \"Bob\"]\n",
         [](Settings& s) {
             // "alice" repeats "Alice" but for letter case and " " is blank, so both go; the first
             // spelling and the order of the rest stay.
             s.profiles[Environment::Bigfeature].accounts = {"Alice", "Bob"};
         },
         ""},
        {"unknown key ignored", "volume = 11\nhideOnLaunch = true\n",
         [](Settings& s) { s.hide_on_launch = true; }, ""},
        {"env letter case", "env = \"Production\"\n", nullptr,
         "unknown variant `Production`, expected " + kEnvNames + "\nin `env`\n"},
        {"env not text", "env = 5\n", nullptr,
         "invalid type: unit variant, expected string only\nin `env`\n"},
        {"lang upper case", "lang = \"EN\"\n", nullptr,
         "unknown variant `EN`, expected one of `bg`, `cs`, `de`, `el`, `en`, `es`, `fr`, `hu`, `it`, `pl`, "
         "`pt`, "
         "`ro`, `ru`, `sk`, `tr`\nin `lang`\n"},
        {"scope as a one-entry table", "scope = { complete = {} }\n",
         [](Settings& s) { s.scope = Scope::Complete; }, ""},
        {"scope as an empty table", "scope = {}\n", nullptr,
         "wanted exactly 1 element, found 0 elements\nin `scope`\n"},
        {"scope table of two", "scope = { full = [], complete = [] }\n", nullptr,
         "wanted exactly 1 element, more than 1 element\nin `scope`\n"},
        {"scope entry not empty", "scope = { full = [1] }\n", nullptr, "expected empty array\nin `scope`\n"},
        {"scope entry of another type", "scope = { full = 1 }\n", nullptr,
         "expected table, found integer\nin `scope`\n"},
        {"flag not a boolean", "fastStreaming = \"yes\"\n", nullptr,
         "invalid type: string \"yes\", expected a boolean\nin `fastStreaming`\n"},
        {"content root not text", "contentRoot = 1\n", nullptr,
         "invalid type: integer `1`, expected a string\nin `contentRoot`\n"},
        {"profiles not a table", "profiles = 1\n", nullptr,
         "invalid type: integer `1`, expected a map\nin `profiles`\n"},
        {"profile under no environment", "[profiles.live]\naccounts = []\n", nullptr,
         "unknown variant `live`, expected " + kEnvNames + "\nin `profiles`\n"},
        {"profile of the wrong type", "[profiles]\nproduction = 1\n", nullptr,
         "invalid type: integer `1`, expected struct Profile\nin `profiles.production`\n"},
        {"account id out of range", "[profiles.production.accountIds]\nalice = 4294967296\n", nullptr,
         "invalid value: integer `4294967296`, expected u32\nin `profiles.production.accountIds.alice`\n"},
        {"accounts not a list", "[profiles.production]\naccounts = \"a\"\n", nullptr,
         "invalid type: string \"a\", expected a sequence\nin `profiles.production.accounts`\n"},
        {"game server not text", "[profiles.production.gameServers]\n\"w.example\" = 1\n", nullptr,
         "invalid type: integer `1`, expected a string\nin `profiles.production.gameServers.w.example`\n"},
        {"profile as an array", "[profiles]\nproduction = [[\"A\"], { a = 1 }, \"A\"]\n",
         [](Settings& s) {
             // An array stands for the profile's fields by position: accounts, account ids, last
             // account. The fields after the end of the array keep their defaults. The window
             // given as ["windowed", 800, 600] is read the same way.
             Profile& p = s.profiles[Environment::Production];
             p.accounts = {"A"};
             p.account_ids = {{"a", 1}};
             p.last_account = "A";
         },
         ""},
    };
}

// Runs each case in a folder and with a log capture of its own, so that no file or warning carries
// over to the next. An ASSERT that fails in the loop ends the whole test, and the cases after it
// do not run.
TEST(SettingsLoad, LoadTable) {
    for (const auto& c : load_cases()) {
        TempDir dir;
        write_file(dir / "settings.toml", c.text);
        tovrin_test::ScopedCapture capture;
        const Settings loaded = settings::load_settings(dir.path()).settings;
        const auto warnings = capture.sink().with_message("settings ignored");
        if (c.expect) {
            // load_settings sanitises what it read, so the starting point has to be sanitised as
            // well before the case's change is applied.
            Settings expected = settings::sanitize_settings(settings::default_settings());
            c.expect(expected);
            EXPECT_EQ(loaded, expected) << c.name;
            // Stricter than the absence of the "settings ignored" warning: an accepted or
            // unparsable file must log nothing at all.
            EXPECT_TRUE(capture.events().empty()) << c.name;
        } else {
            // One bad value costs the whole file; none of its other keys may show in the result.
            EXPECT_EQ(loaded, settings::sanitize_settings(settings::default_settings())) << c.name;
            // An ASSERT, as the lines below index the first warning; the null check on the field
            // guards the dereference after it in the same way.
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            EXPECT_EQ(warnings[0].level, tlog::Level::Warn);
            EXPECT_EQ(warnings[0].target, "tovrin_launcher::settings");
            ASSERT_NE(warnings[0].field("error"), nullptr);
            EXPECT_EQ(*warnings[0].field("error"), c.error) << c.name;
        }
    }
}

// A missing folder is the normal first start: the defaults come back without a warning, and
// loading does not create the folder, which is left to write_settings.
TEST(SettingsLoad, NoFileGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    tovrin_test::ScopedCapture capture;
    EXPECT_EQ(settings::load_settings(dir.path() / "missing").settings,
              settings::sanitize_settings(settings::default_settings()));
    EXPECT_TRUE(capture.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(SettingsLoad, DefaultsLiveInTheTemporaryFolder) {
    const Settings defaults = settings::default_settings();
    // Only the end of the path is compared, because the part before it is the machine's temporary
    // folder.
    EXPECT_TRUE(defaults.content_root.ends_with("/tovrin-launcher")) << defaults.content_root;
    EXPECT_TRUE(settings::is_absolute_content_root(defaults.content_root));
    EXPECT_EQ(defaults.env, Environment::Production);
    EXPECT_EQ(defaults.lang, Lang::En);
    EXPECT_EQ(defaults.scope, Scope::Full);
    EXPECT_EQ(defaults.parallel, 16);
    EXPECT_EQ(defaults.window, Window::compact());
    EXPECT_TRUE(defaults.fast_streaming);
    EXPECT_FALSE(defaults.hide_on_launch);
    EXPECT_TRUE(defaults.profiles.empty());
    EXPECT_FALSE(defaults.import_offered);
}

// A relative TMPDIR would make the default content root relative to the working folder: it is ignored.
TEST(SettingsLoad, ARelativeTmpdirStillGivesAnAbsoluteDefaultRoot) {
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv points into the environment, which the
    // setenv below may overwrite.
    const std::optional<std::string> kept = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", "relative/tmp", 1);
    const Settings defaults = settings::default_settings();
    // TMPDIR belongs to the whole process and other tests use it for their defaults, so it is put
    // back before anything is checked. If it was unset before, it is unset again and not left
    // empty.
    if (kept) {
        setenv("TMPDIR", kept->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_TRUE(settings::is_absolute_content_root(defaults.content_root)) << defaults.content_root;
    EXPECT_TRUE(defaults.content_root.ends_with("/tovrin-launcher")) << defaults.content_root;
}

// Tells the outcomes apart: Unusable is text that is not UTF-8 or not TOML, while Disregarded is
// sound TOML holding a value the settings do not accept, here an unknown environment.
TEST(SettingsLoad, FileOutcomes) {
    EXPECT_EQ(settings::read_settings_file("lang = \"de\"").outcome, FileContents::Outcome::Read);
    EXPECT_EQ(settings::read_settings_file("\xff").outcome, FileContents::Outcome::Unusable);
    EXPECT_EQ(settings::read_settings_file("[[x").outcome, FileContents::Outcome::Unusable);
    const auto disregarded = settings::read_settings_file("env = \"x\"\nparallel = 3\n");
    EXPECT_EQ(disregarded.outcome, FileContents::Outcome::Disregarded);
    EXPECT_EQ(disregarded.settings.parallel, 16); // its valid keys are disregarded too
}

// Non-ASCII characters where TOML allows none reach undefined behaviour inside toml++ 3.3.0 (its white
// space lookup has holes, U+FE7F among them): such text is refused before the parser sees it, while the
// same characters inside strings and comments still read.
TEST(SettingsLoad, NonAsciiOutsideStringsIsRefusedBeforeParsing) {
    // In the case with a line-ending backslash, TOML skips the blanks and line breaks after it, so
    // the character that follows is met while skipping white space, though it lies inside a
    // string. In the broken string the line break has already ended the string. The last two texts
    // are plain ASCII: malformed table headers are refused with the same message.
    const std::string refused[] = {
        "lang\xEF\xB9\xBF = \"de\"\n",                   // U+FE7F after a key
        "lang = \"de\" \xEF\xB9\xBF\n",                  // after a value
        "\xC3\xA9 = 1\n",                                // a key of its own
        "[window\xE2\xB0\x80]\nmode = \"compact\"\n",    // U+2C00 in a table header
        "contentRoot = \"\"\"a\\\xEF\xB9\xBF\"\"\"\n",   // right after a backslash
        "contentRoot = \"\"\"a\\  \n  \xC2\xA1\"\"\"\n", // after a line-ending backslash
        "contentRoot =-[[\"/srv/\xEF\xB9\xBF\"\n",       // a quote where no string may start
        "contentRoot = \"/a\nb\xC3\xA9\"\n",             // a string broken by a line break
        "[=]\n",                                         // a table header without a key
        " [[ [[\n",
    };
    // Each text goes through both entry points: read_settings_file gives the outcome, and
    // settings_from_toml gives the message. Only the start of the message is compared, as the
    // character it names differs between texts.
    for (const auto& text : refused) {
        EXPECT_EQ(settings::read_settings_file(text).outcome, FileContents::Outcome::Unusable) << text;
        const auto read = settings::settings_from_toml(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("Error while parsing: unexpected character '")) << read.error();
    }
    // The near misses of the refused texts. Two backslashes are one complete escape, so the
    // character after them is ordinary text. Of five closing quotes, the first two belong to the
    // value and the last three end it. An escaped quote does not end the string, so what follows
    // is still inside.
    const std::pair<std::string, std::string> kept[] = {
        {"contentRoot = \"/srv/\xEF\xB9\xBF\"\n", "/srv/\xEF\xB9\xBF"},
        {"contentRoot = '/srv/\xC3\xA9'\n", "/srv/\xC3\xA9"},
        {"# caf\xC3\xA9 \xEF\xB9\xBF\ncontentRoot = \"/a\" # \xE2\xB0\x80\n", "/a"},
        {"contentRoot = \"\"\"/a\\\\\xEF\xB9\xBF\"\"\"\n", "/a\\\xEF\xB9\xBF"},
        {"contentRoot = \"\"\"\n/\xEF\xB9\xBF\"\"\"\"\"\n", "/\xEF\xB9\xBF\"\""},
        {"contentRoot = \"/\\\"\xEF\xB9\xBF\"\n", "/\"\xEF\xB9\xBF"},
        {"contentRoot = \'\'\'/\xEF\xB9\xBF\'\'\'\n", "/\xEF\xB9\xBF"},
    };
    for (const auto& [text, root] : kept) {
        const auto contents = settings::read_settings_file(text);
        EXPECT_EQ(contents.outcome, FileContents::Outcome::Read) << text;
        EXPECT_EQ(contents.settings.content_root, root) << text;
    }
}

// ----------------------------------------------------------------------------------------- sanitising

TEST(SettingsSanitize, Limits) {
    Settings s = settings::default_settings();
    s.content_root = "relative/path";
    s.parallel = 0;
    // Each side has its own lower limit, 640 wide and 400 high: the width goes up by one and the
    // height of 1080 stays.
    s.window = Window::windowed(639, 1080);
    // The first two names differ only in the case of a non-ASCII letter, and the third is an
    // ideographic space, which counts as blank. "Bob " keeps its trailing space and so differs
    // from "bob", whereas the final "Bob" repeats "bob" and is dropped.
    s.profiles[Environment::Production].accounts = {"\xC3\x84rger", "\xC3\xA4rger", "\xE3\x80\x80", "",
                                                    "Bob ",         "bob",          "Bob"};
    s.profiles[Environment::Production].account_ids = {{"x", 1}};
    const Settings clean = settings::sanitize_settings(s);
    EXPECT_EQ(clean.content_root, settings::default_settings().content_root);
    EXPECT_EQ(clean.parallel, 1);
    EXPECT_EQ(clean.window, Window::windowed(640, 1080));
    // Lower-casing is Unicode-aware and covers the whole name, blanks included.
    EXPECT_EQ(clean.profiles.at(Environment::Production).accounts,
              (std::vector<std::string>{"\xC3\x84rger", "Bob ", "bob"}));
    // The id under "x" stays although no listed account has that name: ids are not trimmed to
    // match the accounts.
    EXPECT_EQ(clean.profiles.at(Environment::Production).account_ids.size(), 1u);

    // Sanitising returned a new record and left s alone, so s is reused for the upper end: 255,
    // the largest u8, comes down to 32. A fullscreen window has no size to limit.
    s.parallel = 255;
    s.content_root = "/games";
    s.window = Window::fullscreen();
    const Settings high = settings::sanitize_settings(s);
    EXPECT_EQ(high.parallel, 32);
    EXPECT_EQ(high.content_root, "/games");
    EXPECT_EQ(high.window, Window::fullscreen());
    // Drive letters, network shares and ~ do not count as absolute here; sanitising would replace
    // such a root with the default.
    for (const char* root : {"", "C:\\Games", "C:", "\\\\server\\share", "~/games", "./x"}) {
        EXPECT_FALSE(settings::is_absolute_content_root(root)) << root;
    }
}

// -------------------------------------------------------------------------------------------- saving

TEST(SettingsSave, WriteLoadWriteIsByteStable) {
    TempDir dir;
    // Sanitised first, because load_settings sanitises too and the loaded record could otherwise
    // differ from the one written.
    Settings s = settings::sanitize_settings(full_settings());
    settings::FileState file;
    // Neither "nested" nor "app" exists yet, so the save has to make the parent folders as well.
    ASSERT_TRUE(settings::write_settings(dir.path() / "nested" / "app", s, file));
    const std::string first = read_file(dir.path() / "nested" / "app" / "settings.toml");
    auto loaded = settings::load_settings(dir.path() / "nested" / "app");
    EXPECT_EQ(loaded.settings, s);
    EXPECT_FALSE(loaded.file.backup_pending);
    // Saving with the FileState of the load shows that a file which was read well gives no reason
    // for a backup.
    ASSERT_TRUE(settings::write_settings(dir.path() / "nested" / "app", loaded.settings, loaded.file));
    EXPECT_EQ(read_file(dir.path() / "nested" / "app" / "settings.toml"), first);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nested" / "app" / "settings.toml.bak"));
}

TEST(SettingsSave, UnknownAndLegacyKeysAreGoneAfterTheNextWrite) {
    TempDir dir;
    write_file(dir / "settings.toml", "volume = 11\naccounts = [\"Old\"]\n");
    auto loaded = settings::load_settings(dir.path());
    ASSERT_TRUE(settings::write_settings(dir.path(), loaded.settings, loaded.file));
    const std::string text = read_file(dir / "settings.toml");
    EXPECT_EQ(text.find("volume"), std::string::npos);
    EXPECT_TRUE(text.find("\n[profiles.production]\naccounts = [\"Old\"]\n") != std::string::npos) << text;
    // A file with unknown keys still counts as read, so no backup is made even though the volume
    // key disappears with this save.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml.bak"));
}

TEST(SettingsSave, ADisregardedFileIsKeptAsBackup) {
    // One text for each way a file can go unused: a value that is not accepted, broken TOML and
    // bytes that are not UTF-8. The first also holds a valid profile, which must not reach the
    // loaded settings but must survive in the backup.
    for (const std::string old :
         {std::string("env = \"Live\"\n[profiles.production]\naccounts = [\"Keep\"]\n"),
          std::string("[[broken"), std::string("lang = \"\xff\"")}) {
        TempDir dir;
        write_file(dir / "settings.toml", old);
        auto loaded = settings::load_settings(dir.path());
        EXPECT_TRUE(loaded.file.backup_pending);
        Settings& s = loaded.settings;
        EXPECT_TRUE(s.profiles.empty());
        s.lang = Lang::Fr;
        // Opened after the load, so it holds only what the save logs.
        tovrin_test::ScopedCapture capture;
        ASSERT_TRUE(settings::write_settings(dir.path(), s, loaded.file));
        EXPECT_EQ(read_file(dir / "settings.toml.bak"), old);
        EXPECT_EQ(read_file(dir / "settings.toml"), settings::render_settings(s));
        const auto warnings = capture.sink().with_message("unusable settings file kept as backup");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, tlog::Level::Warn);

        // The next save finds a good file and leaves the backup alone.
        s.lang = Lang::It;
        // The same FileState goes in again. The first save has to have cleared its pending flag,
        // or this one would take the good file with lang = "fr" for the one to keep.
        ASSERT_TRUE(settings::write_settings(dir.path(), s, loaded.file));
        EXPECT_EQ(read_file(dir / "settings.toml.bak"), old);
    }
}

// Whether the old file is kept is decided when it is loaded: a file that could not be read then (a passing
// failure) is kept before the first save replaces it, even when it reads well at save time.
TEST(SettingsSave, AFileNotUsedAtLoadIsBackedUpEvenWhenItReadsLater) {
    // Runs once with a good file whose read fails during the load, and once with a file whose text
    // is refused before parsing.
    for (const bool refused_text : {false, true}) {
        TempDir dir;
        const std::string old =
            refused_text
                ? std::string("lang\xEF\xB9\xBF = \"de\"\n[profiles.production]\naccounts = [\"Keep\"]\n")
                : std::string("[profiles.production]\naccounts = [\"Keep\"]\n");
        write_file(dir / "settings.toml", old);
        FaultyFs fs;
        if (!refused_text) {
            fs.fail(FaultyFs::Op::Read, "settings.toml", EIO, 1);
        }
        auto loaded = settings::load_settings(dir.path(), fs);
        EXPECT_TRUE(loaded.file.backup_pending);
        EXPECT_TRUE(loaded.settings.profiles.empty());
        // The save is not given fs, so the good file reads well this time. Only the flag set by
        // the load tells the save to keep it; judging the file afresh would replace it without a
        // backup.
        ASSERT_TRUE(settings::write_settings(dir.path(), loaded.settings, loaded.file));
        EXPECT_EQ(read_file(dir / "settings.toml.bak"), old);
        EXPECT_EQ(read_file(dir / "settings.toml"), settings::render_settings(loaded.settings));
        EXPECT_FALSE(loaded.file.backup_pending);
    }
    // A file that is not there holds nothing to keep.
    TempDir dir;
    auto loaded = settings::load_settings(dir.path());
    EXPECT_FALSE(loaded.file.backup_pending);
    ASSERT_TRUE(settings::write_settings(dir.path(), loaded.settings, loaded.file));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml.bak"));
}

// The backup needs the old bytes: when they cannot be read at save time either, the file is not replaced.
TEST(SettingsSave, AnUnreadableFileToBackUpStopsTheSave) {
    TempDir dir;
    write_file(dir / "settings.toml", "[profiles.production]\naccounts = [\"Keep\"]\n");
    FaultyFs fs;
    // No count is given here, and the same fs goes to both calls, so the read fails during the
    // load and again when the save wants the old bytes.
    fs.fail(FaultyFs::Op::Read, "settings.toml", EIO);
    auto loaded = settings::load_settings(dir.path(), fs);
    const auto saved = settings::write_settings(dir.path(), loaded.settings, loaded.file, fs);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(dir / "settings.toml"), "[profiles.production]\naccounts = [\"Keep\"]\n");
    // The flag stays set after the failed save, so a later attempt with the same FileState still
    // owes the backup.
    EXPECT_TRUE(loaded.file.backup_pending);
}

TEST(SettingsSave, AFailedBackupStopsTheSave) {
    TempDir dir;
    const std::string old = "env = \"Live\"\n";
    write_file(dir / "settings.toml", old);
    FaultyFs fs;
    // Only the save gets this fs. The load reads the real file, disregards it for "Live" and so
    // makes the backup due. The backup has to be written before settings.toml is replaced, or a
    // full disk would cost the only copy of the old text.
    fs.fail(FaultyFs::Op::Write, "settings.toml.bak", ENOSPC);
    auto loaded = settings::load_settings(dir.path());
    const auto saved = settings::write_settings(dir.path(), loaded.settings, loaded.file, fs);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("No space left on device (os error 28)"), std::string::npos)
        << saved.error();
    EXPECT_EQ(read_file(dir / "settings.toml"), old);
}

TEST(SettingsSave, FolderThatCannotBeMadeReportsTheSystemText) {
    TempDir dir;
    FaultyFs fs;
    fs.fail(FaultyFs::Op::CreateDirs, "", ENOSPC);
    settings::FileState file;
    const auto saved = settings::write_settings(dir.path() / "app", settings::default_settings(), file, fs);
    ASSERT_FALSE(saved);
    // The error is the system's text alone and is compared whole; the checks on a failed backup or
    // rename only look for that text within the message.
    EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "settings.toml"));
}

TEST(SettingsSave, AFailedWriteLeavesTheOldFile) {
    TempDir dir;
    Settings s = settings::default_settings();
    settings::FileState file;
    ASSERT_TRUE(settings::write_settings(dir.path(), s, file));
    const std::string before = read_file(dir / "settings.toml");
    FaultyFs fs;
    // The new text gets its place through a rename, so a failure at that step comes before the old
    // file is touched.
    fs.fail(FaultyFs::Op::Rename, "settings.toml", EIO);
    // The record has to differ from the saved one; with equal text, the comparison at the end
    // could not tell an old file from a replaced one.
    s.lang = Lang::Ru;
    const auto saved = settings::write_settings(dir.path(), s, file, fs);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("Input/output error (os error 5)"), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(dir / "settings.toml"), before);
}

} // namespace
