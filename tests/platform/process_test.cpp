/*
 * Covers starting, polling, ending and finding processes with real children, and the functions
 * that work out a process's program from its command line. The process tests put a small shell
 * script or a copied system program into a temporary folder, spawn it through system_processes()
 * and poll for the result, since a child runs on its own time. The last two tests work from tables
 * and start nothing.
 */
#include "platform/linux/process_image.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace {

namespace stdfs = std::filesystem;
using namespace tovrin_platform;
using tovrin_test::eventually;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::write_file;

void write_script(const stdfs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Polls through the helper because a child ends in its own time. Tests assert the result before
// they read the child's output file, which is complete only once the child has ended.
bool ends(Process& p) {
    return eventually([&] { return p.poll() == ProcessStatus::Ended; });
}

TEST(Process, StartsInItsFolderWithItsEnvironmentAndNullStreams) {
    TempDir dir;
    const auto out = dir / "out.txt";
    // Appends, so that the file keeps the lines in the order the script wrote them. The single
    // quotes keep the path one word for the shell even if it holds spaces.
    const std::string to = " >> '" + out.string() + "'\n";
    // The streams are read before any redirection of the script's own.
    write_script(dir / "client", "s=$(for f in 0 1 2; do readlink /proc/$$/fd/$f; done)\npwd" + to +
                                     "echo \"$TEMP|$TMP|$PATH\"" + to + "echo \"$@\"" + to + "echo \"$s\"" +
                                     to);
    stdfs::create_directories(dir / "work");
    auto started = system_processes().spawn({.program = dir / "client",
                                             .args = {"-sid", "a b", "x\"y"},
                                             .working_dir = dir / "work",
                                             .set_env = {{"TEMP", "/loc"}, {"TMP", "/loc"}}});
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_GT((*started)->pid(), 0u);
    ASSERT_TRUE(ends(**started));
    // PATH is not in set_env, so the child has to show the test's own value: set_env adds to the
    // inherited environment and does not replace it.
    const std::string path_var = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The three /dev/null lines are the script's own streams 0, 1 and 2. Inside a command
    // substitution $$ is still the main shell's process id, so the pipe that collects the
    // substitution's output does not show up among them.
    EXPECT_EQ(read_file(out), (dir / "work").string() + "\n/loc|/loc|" + path_var +
                                  "\n-sid a b x\"y\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Process, AProgramThatCannotStartIsAnIoError) {
    TempDir dir;
    // Neither executable nor opened by a "#!" line, so there is no interpreter to fall back on and
    // the start fails with error 13, while the missing file gives error 2.
    write_file(dir / "plain", "not a program");
    const struct {
        stdfs::path program;
        std::string message;
    } cases[] = {
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "plain", "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto started = system_processes().spawn({.program = c.program, .working_dir = dir.path()});
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error().display(), c.message);
    }
}

// Program files unpacked from the game's archives carry no permission to execute.
TEST(Process, AScriptWithoutThePermissionToExecuteRunsThroughItsInterpreter) {
    TempDir dir;
    const auto out = dir / "out.txt";
    write_file(dir / "client", "#!/bin/sh\necho \"$0 $@\" > '" + out.string() + "'\n");
    ::chmod((dir / "client").c_str(), 0644);
    auto started = system_processes().spawn({.program = dir / "client", .args = {"-sid", "a b"}});
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(ends(**started));
    // $0 is the path the interpreter was given, so this line shows that the script's full path
    // comes first and the caller's arguments follow it.
    EXPECT_EQ(read_file(out), (dir / "client").string() + " -sid a b\n");
}

TEST(Process, TerminateEndsARunningProcessAndIsHarmlessAfterTheEnd) {
    TempDir dir;
    // exec replaces the shell with sleep, so the process that terminate() ends is the sleeping one
    // itself and no grandchild is left running.
    write_script(dir / "client", "exec sleep 60\n");
    auto started = system_processes().spawn({.program = dir / "client", .working_dir = dir.path()});
    ASSERT_TRUE(started);
    auto& process = **started;
    EXPECT_EQ(process.poll(), ProcessStatus::Running);
    EXPECT_TRUE(process.terminate());
    ASSERT_TRUE(ends(process));
    EXPECT_TRUE(process.terminate());
    EXPECT_EQ(process.poll(), ProcessStatus::Ended);
}

TEST(Process, FindsProgramsByNameWhateverTheLetterCase) {
    TempDir dir;
    // A native program copied under the game client's name, and a script of that name run by its
    // interpreter: both are found with the path they run from.
    stdfs::create_directories(dir / "native");
    stdfs::copy_file("/bin/sleep", dir / "native" / "DRO_Client64.EXE");
    // The loop keeps the shell itself running with the script's path among its words; after an
    // exec, only the command line of sleep would be there to find.
    write_script(dir / "dro_client64.exe", "while :; do sleep 1; done\n");
    write_script(dir / "other.exe", "while :; do sleep 1; done\n");

    auto native = system_processes().spawn({.program = dir / "native" / "DRO_Client64.EXE", .args = {"30"}});
    auto script = system_processes().spawn({.program = dir / "dro_client64.exe", .working_dir = dir.path()});
    auto other = system_processes().spawn({.program = dir / "other.exe", .working_dir = dir.path()});
    ASSERT_TRUE(native && script && other);

    // A child shows its program only once it has executed it: look until both are there.
    std::vector<ProcessImage> found;
    auto has = [&](std::uint32_t pid, const stdfs::path& image) {
        return std::ranges::find(found, ProcessImage{pid, image}) != found.end();
    };
    // Looks at the path alone. The shell forks for each sleep, and until the fork has executed
    // sleep it shows the shell's command line, so more than one process can match for a moment.
    auto has_script = [&] {
        return std::ranges::any_of(found, [&](const auto& p) { return p.image == dir / "dro_client64.exe"; });
    };
    EXPECT_TRUE(tovrin_test::eventually([&] {
        found = system_processes().find_by_name("dro_client64.exe");
        return has((*native)->pid(), dir / "native" / "DRO_Client64.EXE") && has_script();
    }));
    EXPECT_TRUE(has((*native)->pid(), dir / "native" / "DRO_Client64.EXE"));
    EXPECT_TRUE(has_script());
    // This script runs through the same interpreter, so matching on the interpreter instead of the
    // script's name would wrongly bring it in.
    EXPECT_FALSE(std::ranges::any_of(found, [&](const auto& p) { return p.pid == (*other)->pid(); }));
    EXPECT_TRUE(std::ranges::is_sorted(found, {}, &ProcessImage::pid));

    for (auto* p : {&*native, &*script, &*other}) {
        EXPECT_TRUE((*p)->terminate());
        EXPECT_TRUE(ends(**p));
    }
    EXPECT_FALSE(std::ranges::any_of(system_processes().find_by_name("dro_client64.exe"),
                                     [&](const auto& p) { return p.pid == (*native)->pid(); }));
}

TEST(ProcessImage, CommandLineWordsAsPaths) {
    namespace lx = tovrin_platform::linux;
    const stdfs::path cwd = "/home/p/work";
    const stdfs::path prefix = "/home/p/.wine";
    const struct {
        std::string word;
        stdfs::path prefix;
        std::optional<stdfs::path> path;
    } cases[] = {
        {"Z:\\home\\p\\g\\dro_client64.exe", prefix, "/home/p/g/dro_client64.exe"},
        {"z:/home/p/g/dro_client64.exe", prefix, "/home/p/g/dro_client64.exe"},
        {"\\??\\Z:\\g\\x.exe", prefix, "/g/x.exe"},
        {"C:\\Games\\dro_client64.exe", prefix, "/home/p/.wine/dosdevices/c:/Games/dro_client64.exe"},
        {"C:\\Games\\dro_client64.exe", "", std::nullopt},
        {"./dlcache/dro_client64.exe", prefix, "/home/p/work/./dlcache/dro_client64.exe"},
        {"/abs/dro_client64.exe", prefix, "/abs/dro_client64.exe"},
        {"", prefix, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lx::word_as_path(c.word, cwd, c.prefix), c.path) << c.word;
    }
}

TEST(ProcessImage, TheProgramIsTheExecutableOrOneOfTheFirstTwoWords) {
    namespace lx = tovrin_platform::linux;
    const std::string name = "dro_client64.exe";
    const stdfs::path cwd = "/w";
    const stdfs::path prefix = "/p";
    // The name may be that of the executable or of word 0 or 1, and the result keeps the letter
    // case it was found in. Under Wine the executable is the preloader and word 0 names the
    // program; for a script, word 0 is the shell and word 1 the script. With "-c" the name is only
    // word 2, which is too late. The whole file name has to match, so a ".bak" ending rules it
    // out.
    const struct {
        stdfs::path exe;
        std::vector<std::string> argv;
        std::optional<stdfs::path> program;
    } cases[] = {
        {"/g/Dro_Client64.exe", {"whatever"}, "/g/Dro_Client64.exe"},
        {"/usr/bin/wine64-preloader", {"Z:\\g\\DRO_CLIENT64.EXE", "-sid"}, "/g/DRO_CLIENT64.EXE"},
        {"/bin/dash", {"/bin/sh", "/g/dro_client64.exe", "-sid"}, "/g/dro_client64.exe"},
        {"/bin/dash", {"/bin/sh", "-c", "/g/dro_client64.exe"}, std::nullopt},
        {"/bin/dash", {"/bin/sh"}, std::nullopt},
        {"/bin/dash", {}, std::nullopt},
        {"/g/dro_client64.exe.bak", {"/g/dro_client64.exe.bak"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lx::program_named(name, c.exe, c.argv, cwd, prefix), c.program) << c.exe;
    }
}

} // namespace
