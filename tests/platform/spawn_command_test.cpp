/*
 * Checks how a program file is turned into the command that starts it, without starting anything.
 * Each test passes a path to spawn_command() and compares the file to execute, whether it is
 * searched for on PATH, and the argument list including its first word. The file's content
 * decides: a Windows program goes through wine, a script through the interpreter it names, and the
 * rest, unreadable paths included, is executed itself.
 */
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
    // The first content is given with its length of 5 because it holds a zero byte, which would
    // otherwise end the string. In the last one the literal is split so that the E of "ELF" is not
    // read as another hex digit of \x7f.
    const struct {
        std::string name;
        std::string content;
        bool wine;
    } cases[] = {
        {"dro_client64.exe", std::string("MZ\x90\0\x03", 5), true},
        {"client", "MZ", true},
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

// A script runs through the interpreter its first line names, so that it needs no permission to execute:
// the game's archives carry none.
TEST(SpawnCommand, AScriptRunsThroughTheInterpreterOfItsFirstLine) {
    TempDir dir;
    // What follows the interpreter is a single argument, as on Linux: "#! /usr/bin/env  bash -e
    // \r" gives "/usr/bin/env" and "bash -e", with the blanks around it and the carriage return
    // gone. A "#!" with no name after it, or with a space inside it, counts as no interpreter.
    const struct {
        std::string content;
        Argv interpreter; // empty: executed itself
    } cases[] = {
        {"#!/bin/sh\nexit 0\n", {"/bin/sh"}},
        {"#! /usr/bin/env  bash -e \r\nexit 0\n", {"/usr/bin/env", "bash -e"}},
        {"#!/bin/sh", {"/bin/sh"}},
        {"#!\t/bin/bash\t-x\n", {"/bin/bash", "-x"}},
        {"#!\nexit 0\n", {}},
        {"#! \n", {}},
        {"# !/bin/sh\n", {}},
    };
    for (const auto& c : cases) {
        const auto program = dir / "dro_client64.exe";
        write_file(program, c.content);
        const auto command = spawn_command({.program = program, .args = {"-sid", "a b"}});
        Argv expected = c.interpreter;
        expected.push_back(program.string());
        expected.insert(expected.end(), {"-sid", "a b"});
        EXPECT_EQ(command.file, c.interpreter.empty() ? program.string() : c.interpreter[0]) << c.content;
        EXPECT_FALSE(command.search_path) << c.content;
        EXPECT_EQ(command.argv, expected) << c.content;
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
