// The launcher program itself, started as users start it, under a private X display with a temporary home:
// its log file, the hand-over of a second launch and the bindings switch.
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using tovrin_test::TempDir;

const char* launcher_program() {
    const char* program = std::getenv("TOVRIN_LAUNCHER");
    if (program == nullptr) {
        ADD_FAILURE() << "TOVRIN_LAUNCHER is not set";
    }
    return program;
}

// A started launcher: its process, its output in a file.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const stdfs::path& cwd,
          const stdfs::path& output) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once the process ended (a wide limit), else nothing.
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        tovrin_test::eventually([&] { return ended(); }, limit);
        return status_;
    }
    bool ended() {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.has_value();
    }
    void terminate() {
        ::kill(pid_, SIGTERM);
        exit_status(std::chrono::seconds(30));
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The test's environment for the launcher: a home of its own, network only to a closed loopback port.
std::vector<std::string> launcher_env(const TempDir& home, const std::string& display) {
    tovrin_test::write_file(home / "network.json", R"({"connectTo":["::127.0.0.1:1"]})");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") && !entry.starts_with("DISPLAY=") &&
            !entry.starts_with("WAYLAND_DISPLAY=") && !entry.starts_with("TOVRIN_") &&
            !entry.starts_with("TMPDIR=")) {
            env.emplace_back(entry);
        }
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("TMPDIR=" + home.path().string());
    env.push_back("DISPLAY=" + display);
    env.push_back("TOVRIN_DEV_NETWORK=" + (home / "network.json").string());
    return env;
}

stdfs::path log_file(const TempDir& home) {
    return home / ".local/share/app.tovrin.launcher/logs/tovrin.log";
}

} // namespace

TEST(Launcher, StartsWithItsLogAndHandsASecondLaunchOver) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    tovrin_test::XDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    TempDir home;
    const auto env = launcher_env(home, display.name());
    Child first({program}, env, home.path(), home / "first.txt");
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return tovrin_test::read_file(log_file(home)).find("settings loaded") != std::string::npos; },
        std::chrono::seconds(60)))
        << tovrin_test::read_file(home / "first.txt");
    const std::string log = tovrin_test::read_file(log_file(home));
    const std::string first_line = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_match(
        first_line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tovrin_launcher::state: )"
                               R"(settings loaded dir=.*/\.config/app\.tovrin\.launcher profiles=0)")))
        << first_line;
    EXPECT_EQ(log.find("logger already installed"), std::string::npos);

    Child second({program}, env, home.path(), home / "second.txt");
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
    const char* source = std::getenv("TOVRIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto committed = tovrin_test::read_file(stdfs::path(source) / "src/lib/bindings.ts");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{program, "--export-bindings"},
          std::vector<std::string>{program, "-x", "--export-bindings"}}) {
        TempDir dir;
        stdfs::create_directories(dir / "launcher");
        // No display, no home: the switch needs neither.
        Child run(args, {"PATH=/usr/bin:/bin"}, dir / "launcher", dir / "out.txt");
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
    tovrin_test::write_file(dir / "src", "a file where the folder should be");
    Child run({program, "--export-bindings"}, {"PATH=/usr/bin:/bin"}, dir / "launcher", dir / "out.txt");
    EXPECT_EQ(run.exit_status(std::chrono::seconds(30)), 1);
    EXPECT_EQ(tovrin_test::read_file(dir / "out.txt"), "");
}

TEST(Launcher, WithoutADisplayItFailsWithStatusOneAndSaysSo) {
    const char* program = launcher_program();
    ASSERT_NE(program, nullptr);
    TempDir home;
    auto env = launcher_env(home, "");
    env.erase(std::remove(env.begin(), env.end(), "DISPLAY="), env.end());
    Child run({program, "--export-bindings=1"}, env, home.path(), home / "out.txt");
    EXPECT_EQ(run.exit_status(std::chrono::seconds(30)), 1);
    EXPECT_NE(tovrin_test::read_file(home / "out.txt").find("launcher failed"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(home / "src"));
}
