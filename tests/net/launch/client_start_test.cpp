#include "net/launch/client_start.hpp"

#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stand_in_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using namespace tovrin_net::launch;
using tovrin_platform::ProcessStatus;
using tovrin_test::TempDir;

using Args = std::vector<std::string>;

// A backslash is special only in front of a quote. There each pair becomes one backslash, and an
// odd one left over makes the quote literal: a\\"b c" opens a quoted part and gives a\b c, while
// a\\\"b gives a\"b with no quoted part.
TEST(CommandLineArgs, SplitsAsAWindowsProgramReadsItsCommandLine) {
    const struct {
        std::string line;
        Args args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"-sid 0123 -multiple", {"-sid", "0123", "-multiple"}},
        {"  -w   768\t-h 480  ", {"-w", "768", "-h", "480"}},
        {R"(-parentwindow "main")", {"-parentwindow", "main"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(x"a b"y)", {"xa by"}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"("a""b")", {"a\"b"}},
        {R"(C:\dir\file)", {R"(C:\dir\file)"}},
        {R"(a\\b)", {R"(a\\b)"}},
        {R"(a\"b)", {"a\"b"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(end\)", {R"(end\)"}},
        {R"("open quote)", {"open quote"}},
        {"line\nfeed", {"line\nfeed"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_line_args(c.line), c.args) << c.line;
    }
}

class StartGameClient : public ::testing::Test {
  protected:
    // The body runs before the members are destroyed, so the children are ended while dir still
    // exists. The results are discarded, because a client that has already ended must not fail the
    // teardown.
    ~StartGameClient() override {
        for (const auto& p : started_) {
            (void)p->terminate();
            (void)tovrin_test::eventually([&] { return p->poll() == ProcessStatus::Ended; });
        }
    }

    // A client location with the stand-in as its game client; its "dlcache" folder.
    stdfs::path location(const std::string& name) {
        // start() relies on this depth: it goes two folders up from "dlcache" to find the
        // location.
        const auto dlcache = dir / name / "DSOClient" / "dlcache";
        tovrin_test::install_stand_in_client(dlcache);
        return dlcache;
    }

    // A function that returns a value cannot use ASSERT, so a failed start is recorded here and
    // comes back as null. The caller has to check the pointer before using it.
    std::shared_ptr<tovrin_platform::Process> start(const stdfs::path& dlcache, std::string_view line) {
        auto started = start_game_client(dlcache, line, dlcache.parent_path().parent_path(),
                                         tovrin_platform::system_processes());
        EXPECT_TRUE(started) << (started ? "" : started.error().display());
        if (!started) {
            return nullptr;
        }
        started_.push_back(*started);
        return *started;
    }

    TempDir dir;
    std::vector<std::shared_ptr<tovrin_platform::Process>> started_;
};

TEST_F(StartGameClient, StartsInTheDlcacheFolderWithTheCommandLineAndTheLocationAsTemporaryFolder) {
    tovrin_test::ScopedCapture capture;
    const auto main = location("production");
    // This location lies inside the first one, so the test would notice a client that was given
    // the outer folder.
    const auto sandbox = location("production/sandbox/1");
    auto first = start(main, R"(-sid 0123abcd -w 768 -h 480 -parentwindow "main window")");
    auto second = start(sandbox, "-sid 4567 -multiple");
    ASSERT_TRUE(first && second);

    // The child starts on its own time, so its record has to be waited for. The pid picks the
    // record of this start.
    const auto one = tovrin_test::wait_for_stand_in(dir / "production", first->pid());
    const auto two = tovrin_test::wait_for_stand_in(dir / "production/sandbox/1", second->pid());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->program, (main / "dro_client64.exe").string());
    EXPECT_EQ(one->cwd, main.string());
    EXPECT_EQ(one->temp, (dir / "production").string());
    EXPECT_EQ(one->tmp, (dir / "production").string());
    EXPECT_EQ(one->streams, "/dev/null /dev/null /dev/null ");
    // The quotes are gone and "main window" arrives as a single argument.
    EXPECT_EQ(one->args,
              (Args{"-sid", "0123abcd", "-w", "768", "-h", "480", "-parentwindow", "main window"}));
    EXPECT_EQ(two->cwd, sandbox.string());
    EXPECT_EQ(two->temp, (dir / "production/sandbox/1").string());
    EXPECT_EQ(two->tmp, (dir / "production/sandbox/1").string());
    EXPECT_EQ(two->args, (Args{"-sid", "4567", "-multiple"}));

    EXPECT_EQ(first->poll(), ProcessStatus::Running);
    const auto logged = capture.sink().with_message("game client started");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].target, "tovrin_net::launch");
    EXPECT_EQ(*logged[0].field("pid"), std::to_string(first->pid()));
    EXPECT_EQ(*logged[1].field("pid"), std::to_string(second->pid()));
}

TEST_F(StartGameClient, AClientThatCannotStartIsAnIoErrorOnTheProgramsPath) {
    tovrin_test::ScopedCapture capture;
    const auto dlcache = dir / "production" / "DSOClient" / "dlcache";
    // With the folder in place, the missing program is the only thing that can stop the start.
    stdfs::create_directories(dlcache);
    auto started =
        start_game_client(dlcache, "-sid 1", dir / "production", tovrin_platform::system_processes());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is<tovrin_net::NetError::Io>());
    EXPECT_EQ(started.error().display(),
              (dlcache / "dro_client64.exe").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(tovrin_net::command_kind(started.error()), tovrin_net::CommandKind::Local);
    EXPECT_TRUE(capture.sink().with_message("game client started").empty());
}

} // namespace
