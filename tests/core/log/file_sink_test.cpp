/*
 * These tests check how a log event becomes a line of text and how such lines reach the log file.
 * The layout tests call format_line directly with fixed times, so whole lines can be compared. The
 * file tests open the file in a temporary folder, hand its descriptor to a FileSink, let that sink
 * go out of scope and then read the text back. One test swaps the process-wide sink and must put
 * the previous one back, because the sink it installs lives on its stack.
 */
#include "core/log/file_sink.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tlog = tovrin_core::log;
using namespace std::chrono;

namespace {

std::string line_for(const tlog::Event& event, system_clock::time_point time) {
    std::string out;
    tlog::format_line(out, event, time);
    return out;
}

} // namespace

// A line is the UTC time with six digits of microseconds, the level, the target, a colon, the
// message and then each field as key=value. The value "/home/a b/.config" appears without quotes
// although it holds a blank.
TEST(LogLine, HasTheExactLayout) {
    // 2026-03-01T09:15:02.000042Z
    const auto time = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{15} + seconds{2} + microseconds{42};
    const tlog::Event loaded{tlog::Level::Info,
                             "tovrin_launcher::state",
                             "settings loaded",
                             {{"dir", "/home/a b/.config"}, {"profiles", "0"}}};
    EXPECT_EQ(line_for(loaded, time),
              "2026-03-01T09:15:02.000042Z  INFO tovrin_launcher::state: settings loaded "
              "dir=/home/a b/.config profiles=0\n");
    // Levels are right-aligned to five characters, so INFO and WARN get a leading blank and the
    // targets line up. That is why two blanks follow the Z in an INFO line.
    const struct {
        tlog::Level level;
        const char* shown;
    } levels[] = {{tlog::Level::Trace, "TRACE"},
                  {tlog::Level::Debug, "DEBUG"},
                  {tlog::Level::Info, " INFO"},
                  {tlog::Level::Warn, " WARN"},
                  {tlog::Level::Error, "ERROR"}};
    for (const auto& l : levels) {
        EXPECT_EQ(line_for({l.level, "tovrin_launcher", "launcher failed", {}}, time),
                  std::string("2026-03-01T09:15:02.000042Z ") + l.shown +
                      " tovrin_launcher: launcher failed\n");
    }
}

// This time is one microsecond before the epoch, a count of -1. Rounding toward zero would give
// second 0 of 1970 with a negative fraction; rounding down gives 23:59:59 of the day before plus
// 999999 microseconds.
TEST(LogLine, TimeBeforeTheEpochKeepsSixDigitsOfMicroseconds) {
    const auto time =
        sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999'999};
    EXPECT_EQ(line_for({tlog::Level::Info, "t", "m", {}}, time), "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogFile, IsEmptiedAtOpenAndHoldsOnlyWhatTheFilterLetsThrough) {
    tovrin_test::TempDir dir;
    const auto logs = dir / "deep" / "logs";
    // Text from an earlier run is put there first, so the match below fails if opening the file
    // keeps it.
    tovrin_test::write_file(logs / "tovrin.log", "the previous run\n");
    auto fd = tlog::open_log_file(logs);
    ASSERT_TRUE(fd.has_value());
    {
        tlog::FileSink sink(tlog::Filter::from_env(nullptr), *fd);
        // The sink is on the stack, so the shared_ptr gets a deleter that does nothing. The
        // previous sink has to be restored before this block ends, or the logger would keep a
        // pointer to a destroyed object.
        auto previous = tlog::set_sink(std::shared_ptr<tlog::Sink>(&sink, [](tlog::Sink*) {}));
        tlog::debug("tovrin_launcher", "window not focused");
        tlog::info("tovrin_launcher::state", "settings loaded", tlog::field("profiles", 2u));
        tlog::set_sink(previous);
    }
    const auto text = tovrin_test::read_file(logs / "tovrin.log");
    // regex_match must cover the whole text, not just find the line in it. Old content or the
    // debug event, which the default filter rejects, would therefore fail the test.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                                  R"(tovrin_launcher::state: settings loaded profiles=2\n)")))
        << text;
}

TEST(LogFile, LinesOfManyThreadsStayWhole) {
    tovrin_test::TempDir dir;
    auto fd = tlog::open_log_file(dir.path());
    ASSERT_TRUE(fd.has_value());
    // A payload of 3000 characters makes each write long, which gives the four threads a real
    // chance to mix their lines if writes were not kept whole.
    const std::string payload(3000, 'x');
    {
        tlog::FileSink sink(*tlog::Filter::parse("info"), *fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    sink.write({tlog::Level::Info, "tovrin_net::sync", "m", {{"p", payload}}});
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    const auto text = tovrin_test::read_file(dir / "tovrin.log");
    std::size_t lines = 0;
    // Each step moves start just past a newline, so the loop ends exactly when the text ends in
    // one. Text left without a newline stops the test at the assertion.
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // Only the end of the line is compared, as the times differ. Four threads with 200 events
        // each must give 800 such lines.
        EXPECT_TRUE(text.substr(start, end - start).ends_with(" tovrin_net::sync: m p=" + payload));
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

TEST(LogFile, CannotBeOpenedWhereAFileTakesTheFolderName) {
    tovrin_test::TempDir dir;
    tovrin_test::write_file(dir / "logs", "a file, not a folder");
    EXPECT_FALSE(tlog::open_log_file(dir / "logs").has_value());
    // Here the file stands in the middle of the path, so the folder below it cannot be created
    // either.
    EXPECT_FALSE(tlog::open_log_file(dir / "logs" / "deeper").has_value());
}

TEST(LogFile, WithoutAFileTheSinkDropsEveryLine) {
    // With -1 as the descriptor the filter still answers as usual; the line is lost only in write.
    tlog::FileSink sink(tlog::Filter::from_env("debug"), -1);
    EXPECT_TRUE(sink.enabled(tlog::Level::Debug, "tovrin_launcher"));
    sink.write({tlog::Level::Info, "tovrin_launcher", "m", {}}); // must not crash or print
}

TEST(LogInstall, OnlyTheFirstSinkIsInstalled) {
    // The slot is emptied first, since install_sink takes a sink only when none is set. The sink
    // that was there goes back at the end.
    auto previous = tlog::set_sink(nullptr);
    auto first = std::make_shared<tlog::FileSink>(tlog::Filter::from_env(""), -1);
    auto second = std::make_shared<tlog::FileSink>(tlog::Filter::from_env(""), -1);
    EXPECT_TRUE(tlog::install_sink(first));
    EXPECT_FALSE(tlog::install_sink(second));
    EXPECT_EQ(tlog::current_sink(), first);
    tlog::set_sink(previous);
}
