/*
 * Runs the program named by TOVRIN_HEADLESS to its end with the script as its input, then sorts
 * its output lines into events, answers and unreadable ones. The shell passes everything through
 * files in the home folder.
 */
#include "tests/support/headless_run.hpp"

#include "platform/process.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tovrin_test {

HeadlessRun run_back_end(const TempDir& home, const std::string& script,
                         const std::filesystem::path& network_file, std::string_view option) {
    const char* program = std::getenv("TOVRIN_HEADLESS");
    if (program == nullptr) {
        ADD_FAILURE() << "TOVRIN_HEADLESS is not set";
        return {};
    }
    write_file(home / "in.txt", script);
    // The program is $0 and the option is $4. That one is unquoted, so an empty option adds no
    // argument and one with spaces is split.
    auto started = tovrin_platform::system_processes().spawn(
        {.program = "/bin/sh",
         .args = {"-c", "\"$0\" $4 < \"$1\" > \"$2\"; echo $? > \"$3\"", program, (home / "in.txt").string(),
                  (home / "out.txt").string(), (home / "status.txt").string(), std::string(option)},
         .working_dir = home.path(),
         .set_env = {{"TOVRIN_DATA_DIR", (home / "config").string()},
                     {"TOVRIN_DEV_NETWORK", network_file.string()},
                     {"TOVRIN_LOG", "off"},
                     {"TMPDIR", home.path().string()}}});
    EXPECT_TRUE(started);
    if (!started) {
        return {};
    }
    // A timeout fails the test but does not return, so the files may then be read half written.
    EXPECT_TRUE(eventually([&] { return (*started)->poll() == tovrin_platform::ProcessStatus::Ended; },
                           std::chrono::seconds(300)));
    HeadlessRun run;
    std::ifstream(home / "status.txt") >> run.status;
    std::ifstream out(home / "out.txt");
    std::string line;
    while (std::getline(out, line)) {
        // Parsing without exceptions marks a bad line as discarded; an empty line is one too.
        const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
        if (json.is_discarded()) {
            run.unreadable.push_back(line);
        } else if (json.is_object() && json.contains("event")) {
            run.events.push_back(json);
        } else {
            run.answers.push_back(json);
        }
    }
    return run;
}

} // namespace tovrin_test
