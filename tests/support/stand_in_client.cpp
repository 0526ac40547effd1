#include "tests/support/stand_in_client.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/source_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovrin_test {

namespace stdfs = std::filesystem;

namespace {

stdfs::path fixture_path() {
    return source_dir() / "tests/fixtures/stand_in_client.sh";
}

std::optional<StandInStart> read_record(const stdfs::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    StandInStart start;
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first '=', so "arg=--mode=x" gives the value "--mode=x"; a line without one
        // is all key and has an empty value.
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "program") {
            start.program = value;
        } else if (key == "pid") {
            start.pid = static_cast<std::uint32_t>(std::stoul(value));
        } else if (key == "cwd") {
            start.cwd = value;
        } else if (key == "TEMP") {
            start.temp = value;
        } else if (key == "TMP") {
            start.tmp = value;
        } else if (key == "streams") {
            start.streams = value;
        } else if (key == "arg") {
            // Repeated arg lines add up in order, while for the other keys the last line wins.
            start.args.push_back(value);
        }
    }
    return start;
}

} // namespace

stdfs::path install_stand_in_client(const stdfs::path& dlcache) {
    stdfs::create_directories(dlcache);
    const auto program = dlcache / "dro_client64.exe";
    stdfs::copy_file(fixture_path(), program, stdfs::copy_options::overwrite_existing);
    // Sets the mode to 0755 whatever the fixture's own mode is, so the copy can be run.
    stdfs::permissions(program, stdfs::perms::owner_all | stdfs::perms::group_read |
                                    stdfs::perms::group_exec | stdfs::perms::others_read |
                                    stdfs::perms::others_exec);
    return program;
}

std::optional<StandInStart> wait_for_stand_in(const stdfs::path& location, std::optional<std::uint32_t> pid) {
    std::optional<StandInStart> start;
    (void)eventually([&] {
        start = read_record(location / "stand-in.txt");
        return start && (!pid || start->pid == *pid);
    });
    // When the wait runs out, `start` may still hold another process's record, which must not be
    // returned.
    if (start && pid && start->pid != *pid) {
        return std::nullopt;
    }
    return start;
}

} // namespace tovrin_test
