// The launcher program itself, started as users start it, under a private X display with a temporary home:
// its log file, the hand-over of a second launch and the bindings switch.
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

namespace stdfs = std::filesystem;
using tovrin_test::ChildProcess;
using tovrin_test::TempDir;

// Returns null after recording the failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers therefore assert on the pointer before starting anything.
const char* launcher_program() {
    const char* program = std::getenv("TOVRIN_LAUNCHER");
    if (program == nullptr) {
        ADD_FAILURE() << "TOVRIN_LAUNCHER is not set";
    }
    return program;
}

// The test's environment for the launcher: a home of its own, network only to a closed loopback port.
std::vector<std::string> launcher_env(const TempDir& home, const std::string& display) {
    // The network file lives in the test's home, so that folder must exist for as long as the
    // launcher runs.
    tovrin_test::write_file(home / "network.json", R"({"connectTo":["::127.0.0.1:1"]})");
    return tovrin_test::environment_with(
        {"HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=", "TOVRIN_", "TMPDIR="},
        {"HOME=" + home.path().string(), "TMPDIR=" + home.path().string(), "DISPLAY=" + display,
         "TOVRIN_DEV_NETWORK=" + (home / "network.json").string()});
}

// This is the default XDG data folder below HOME, so the path is right only while XDG_DATA_HOME is
// not set for the launcher.
stdfs::path log_file(const TempDir& home) {
    return home / ".local/share/app.tovrin.launcher/logs/tovrin.log";
}

} // namespace

TEST(Launcher, StartsWithItsLogAndHandsASecondLaunchOver) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    tovrin_test::XvfbDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb could not be started";
    // Declared before both processes, so the folder is destroyed after them.
    TempDir home;
    const auto env = launcher_env(home, display.display());
    ChildProcess first({program}, env, home.path(), home / "first.txt");
    // The second launch may start only once the first is up, and this log line is the sign of it.
    // If it never comes, the launcher's captured output is printed with the failure.
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return tovrin_test::read_file(log_file(home)).find("settings loaded") != std::string::npos; },
        std::chrono::seconds(60)))
        << tovrin_test::read_file(home / "first.txt");
    const std::string log = tovrin_test::read_file(log_file(home));
    const std::string first_line = log.substr(0, log.find('\n'));
    // The pattern has to match the whole line. The level is padded to five characters, hence two
    // blanks before INFO, and a fresh home has no profiles, hence `profiles=0`.
    EXPECT_TRUE(std::regex_match(
        first_line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tovrin_launcher::state: )"
                               R"(settings loaded dir=.*/\.config/app\.tovrin\.launcher profiles=0)")))
        << first_line;
    EXPECT_EQ(log.find("logger already installed"), std::string::npos);

    ChildProcess second({program}, env, home.path(), home / "second.txt");
    // The second launch must end by itself, successfully and silently, while the first keeps
    // running.
    EXPECT_EQ(second.exit_status(std::chrono::seconds(30)), 0);
    EXPECT_EQ(tovrin_test::read_file(home / "second.txt"), "");
    EXPECT_FALSE(first.ended());
    // The second launch opened no log of its own: the first's log still starts with its first line.
    EXPECT_TRUE(tovrin_test::read_file(log_file(home)).starts_with(first_line));
    first.terminate();
}

TEST(Launcher, ExportsTheBindingsWhereverTheSwitchStands) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    // The export is compared byte for byte with the file in the source folder, so a change to what
    // is exported fails here until that file is written anew.
    const auto committed = tovrin_test::read_file(tovrin_test::source_dir() / "src/lib/bindings.ts");
    // The second case puts another argument in front, so the switch must be found at any position
    // and not just as the first argument.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{program, "--export-bindings"},
          std::vector<std::string>{program, "-x", "--export-bindings"}}) {
        TempDir dir;
        // The program runs in `launcher` and its result appears in `src/lib` beside that folder.
        // Only `launcher` is created here, so the export has to make the target folders itself.
        stdfs::create_directories(dir / "launcher");
        // No display, no home: the switch needs neither.
        ChildProcess run(args, {"PATH=/usr/bin:/bin"}, dir / "launcher", dir / "out.txt");
        EXPECT_EQ(run.exit_status(std::chrono::seconds(30)), 0);
        EXPECT_EQ(tovrin_test::read_file(dir / "out.txt"), "");
        EXPECT_EQ(tovrin_test::read_file(dir / "src/lib/bindings.ts"), committed);
    }
}

TEST(Launcher, AFailedExportEndsWithOneAndPrintsNothing) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    TempDir dir;
    stdfs::create_directories(dir / "launcher");
    // With a plain file named `src` the folder `src/lib` cannot be created, which makes the export
    // fail without relying on file permissions.
    tovrin_test::write_file(dir / "src", "a file where the folder should be");
    ChildProcess run({program, "--export-bindings"}, {"PATH=/usr/bin:/bin"}, dir / "launcher",
                     dir / "out.txt");
    EXPECT_EQ(run.exit_status(std::chrono::seconds(30)), 1);
    EXPECT_EQ(tovrin_test::read_file(dir / "out.txt"), "");
}

TEST(Launcher, WithoutADisplayItFailsWithStatusOneAndSaysSo) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    TempDir home;
    auto env = launcher_env(home, "");
    // An empty display leaves the bare entry `DISPLAY=` in the list. Removing it makes the
    // variable absent instead of empty.
    env.erase(std::remove(env.begin(), env.end(), "DISPLAY="), env.end());
    // With a value attached the argument is not taken as the export switch. The launcher attempts
    // a normal start, which is why it prints an error here, while a failed export prints nothing.
    ChildProcess run({program, "--export-bindings=1"}, env, home.path(), home / "out.txt");
    EXPECT_EQ(run.exit_status(std::chrono::seconds(30)), 1);
    EXPECT_NE(tovrin_test::read_file(home / "out.txt").find("launcher failed"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(home / "src"));
}
