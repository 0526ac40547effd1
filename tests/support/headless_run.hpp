// Runs tovrin-headless (the path in TOVRIN_HEADLESS) as a whole process for the end-to-end tests: with a
// temporary home (its settings in "config", its temporary folder the home itself), a network file, and a
// script of command lines on its standard input; then reads everything it printed.
//
//   auto run = tovrin_test::run_back_end(home, "{\"cmd\":\"clients\"}\n", network_file);
//   run.answers[0].dump();   // {"ok":[]}
#pragma once

#include "tests/support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_test {

struct HeadlessRun {
    std::vector<nlohmann::ordered_json> answers; // lines that are not events, in order
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::string> unreadable;
    int status = -1;
};

// `option` is one command-line option ("--until-ready") or empty. Fails the test when the back end does not
// end within a wide limit.
[[nodiscard]] HeadlessRun run_back_end(const TempDir& home, const std::string& script,
                                       const std::filesystem::path& network_file,
                                       std::string_view option = "");

} // namespace tovrin_test
