#include "platform/linux/spawn_command.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using tovrin_platform::SpawnOptions;
using tovrin_platform::linux::spawn_command;
using tovrin_test::TempDir;
using tovrin_test::write_file;

using Argv = std::vector<std::string>;

// Which program file runs through Wine is decided by its first two bytes only; the name plays no part.
TEST(SpawnCommand, AWindowsProgramRunsThroughWineFromThePathAndAnythingElseRunsItself) {
    TempDir dir;
    const struct {
        std::string name;
        std::string content;
        bool wine;
    } cases[] = {
        {"dro_client64.exe", std::string("MZ\x90\0\x03", 5), true},
        {"client", "MZ", true},
        {"script.exe", "#!/bin/sh\nexit 0\n", false},
        {"lower.exe", "mz and more", false},
        {"one_byte.exe", "M", false},
        {"empty.exe", "", false},
        {"elf.exe",
         "\x7f"
         "ELF",
         false},
    };
    for (const auto& c : cases) {
        const auto program = dir / c.name;
        write_file(program, c.content);
        const auto command = spawn_command({.program = program, .args = {"-sid", "a b", "-multiple"}});
        if (c.wine) {
            EXPECT_EQ(command.file, "wine") << c.name;
            EXPECT_TRUE(command.search_path) << c.name;
            EXPECT_EQ(command.argv, (Argv{"wine", program.string(), "-sid", "a b", "-multiple"})) << c.name;
        } else {
            EXPECT_EQ(command.file, program.string()) << c.name;
            EXPECT_FALSE(command.search_path) << c.name;
            EXPECT_EQ(command.argv, (Argv{program.string(), "-sid", "a b", "-multiple"})) << c.name;
        }
    }
}

TEST(SpawnCommand, AProgramThatCannotBeReadIsExecutedItselfSoTheStartSaysWhy) {
    TempDir dir;
    stdfs::create_directories(dir / "folder.exe");
    for (const auto& program : {dir / "missing.exe", dir / "folder.exe"}) {
        const auto command = spawn_command({.program = program});
        EXPECT_EQ(command.file, program.string());
        EXPECT_FALSE(command.search_path);
        EXPECT_EQ(command.argv, Argv{program.string()});
    }
}

} // namespace
