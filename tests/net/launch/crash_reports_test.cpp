/*
 * Checks which crash reports count as unreadable and what is cleared from a folder that holds one.
 * report() builds the bytes of a report, and is_unreadable_crash_report() is tested on them
 * directly. The fixture's clear() then writes such files, runs clear_crash_reports() and returns
 * the names left, while logged() turns the captured events into text. A FaultyFs makes single
 * reads or deletions fail, to show what happens to the other files.
 */
#include "net/launch/crash_reports.hpp"

#include "tests/support/capture_log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

namespace {

namespace stdfs = std::filesystem;
using namespace tovrin_net::launch;
using tovrin_test::FaultyFs;
using tovrin_test::TempDir;

// A report in the layout the game reads: the mark 4, two length-prefixed texts, then the rest.
std::string report(std::size_t first, std::size_t second, std::size_t rest, char mark = 4) {
    // Each length is stored in one byte, so first and second must stay below 256. report(3, 4, 8)
    // has 1 + 1 + 3 + 1 + 4 + 8 = 18 bytes.
    return std::string(1, mark) + static_cast<char>(first) + std::string(first, 'a') +
           static_cast<char>(second) + std::string(second, 'b') + std::string(rest, 'r');
}

bool unreadable(const std::string& bytes) {
    return is_unreadable_crash_report(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// With the mark 4, a text may have at most 31 bytes and at least 8 bytes must follow the second
// text; 32 or 7 make the report unreadable. With another first byte the content does not matter.
// An empty report is unreadable.
TEST(CrashReport, TheLayoutDecidesOnlyForReportsThatStartWithFour) {
    const struct {
        std::string bytes;
        bool unreadable;
    } cases[] = {
        {"", true},
        {"\x04", true},
        {std::string("\x04\x00", 2), true},
        {report(0, 0, 8), false},
        {report(0, 0, 7), true},
        {report(31, 31, 8), false},
        {report(5, 3, 100), false},
        {report(32, 0, 8), true},
        {report(0, 32, 8), true},
        // The first text runs past the end.
        {std::string("\x04\x1f") + "short", true},
        {report(32, 32, 0, 'X'), false},
        {"X", false},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unreadable(c.bytes), c.unreadable) << testing::PrintToString(c.bytes);
    }
}

class ClearCrashReports : public ::testing::Test {
  protected:
    // Writes the reports (a missing name is no file), clears, and answers which names are left.
    std::set<std::string> clear(const std::map<std::string, std::optional<std::string>>& files,
                                tovrin_core::fs::FileSystem& fs = tovrin_core::fs::real_fs()) {
        for (const auto& [name, content] : files) {
            if (content) {
                tovrin_test::write_file(dir / name, *content);
            }
        }
        // The given file system is used only for the clearing. The setup above and the listing
        // below do not go through it, so an injected fault cannot disturb them.
        clear_crash_reports(dir.path(), fs);
        std::set<std::string> left;
        for (const auto& entry : stdfs::directory_iterator(dir.path())) {
            left.insert(entry.path().filename().string());
        }
        return left;
    }

    // Gives one line per event, with the fields in their logged order, such as "WARN crash report
    // not deleted path=... error=...". The target is left out, so a test that cares about it
    // checks the events themselves.
    [[nodiscard]] std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        for (const auto& e : capture.events()) {
            std::string line = std::string(tovrin_core::log::level_name(e.level)) + " " + e.message;
            for (const auto& f : e.fields) {
                line += " " + f.name + "=" + f.value;
            }
            lines.push_back(line);
        }
        return lines;
    }

    TempDir dir;
    tovrin_test::ScopedCapture capture;
};

// The three reports share one fate: a single unreadable one removes the good ones too. Other
// files, such as game.log, stay.
TEST_F(ClearCrashReports, OneUnreadableReportTakesAllThreeWithItAndOnlyThen) {
    const auto good = report(3, 4, 8);
    const std::string warn = "WARN unreadable crash report deleted dir=";
    const struct {
        std::string name;
        std::map<std::string, std::optional<std::string>> files;
        std::set<std::string> left;
        bool deleted;
    } cases[] = {
        {"no reports", {}, {}, false},
        {"all readable",
         {{"crashlog", good}, {"callstacklog", report(0, 0, 8)}, {"crashsysinfolog", "plain text"}},
         {"crashlog", "callstacklog", "crashsysinfolog"},
         false},
        {"a one-byte crashlog",
         {{"crashlog", "\x04"}, {"callstacklog", good}, {"crashsysinfolog", good}, {"game.log", "kept"}},
         {"game.log"},
         true},
        {"an empty crashlog", {{"crashlog", ""}}, {}, true},
        {"another first byte, then a damaged callstacklog",
         {{"crashlog", "MDMP"}, {"callstacklog", report(1, 1, 7)}, {"crashsysinfolog", good}},
         {},
         true},
        {"only the last one, damaged", {{"crashsysinfolog", report(40, 0, 8)}}, {}, true},
    };
    // The cases share one fixture, so files and events of the case before must go first, or they
    // would show up in this one.
    for (const auto& c : cases) {
        for (const auto& entry : stdfs::directory_iterator(dir.path())) {
            stdfs::remove_all(entry.path());
        }
        capture.sink().clear();
        EXPECT_EQ(clear(c.files), c.left) << c.name;
        const auto lines = logged();
        // A deletion that succeeds gives exactly one warning for the folder and no line per file.
        if (c.deleted) {
            EXPECT_EQ(lines, std::vector{warn + dir.path().string()}) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << testing::PrintToString(lines);
        }
        for (const auto& e : capture.events()) {
            EXPECT_EQ(e.target, "tovrin_net::launch");
        }
    }
}

TEST_F(ClearCrashReports, AReportThatCannotBeReadStaysAndTheNextOneIsExamined) {
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Read, "crashlog", EIO);
    // The single byte 4 would count as unreadable if it could be read. That both files survive
    // shows that a failed read is not taken for damage.
    const auto left = clear({{"crashlog", "\x04"}, {"callstacklog", report(2, 2, 8)}}, fs);
    EXPECT_EQ(left, (std::set<std::string>{"crashlog", "callstacklog"}));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"DEBUG crash report not read path=" + (dir / "crashlog").string() +
                                       " error=Input/output error (os error 5)"});
    // The reads are those of crashlog and callstacklog; the absent crashsysinfolog adds none.
    EXPECT_EQ(fs.calls(FaultyFs::Op::Read), 2);
}

TEST_F(ClearCrashReports, AFolderIsNoReportAndADeletionThatFailsIsLoggedPerFile) {
    stdfs::create_directories(dir / "crashlog");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "crashsysinfolog", EBUSY);
    // The empty callstacklog sets off the deletion. It is removed although the entries before and
    // after it cannot be.
    const auto left = clear({{"callstacklog", ""}, {"crashsysinfolog", report(1, 1, 8)}}, fs);
    // The folder cannot be deleted as a file; the absent files need no deletion.
    EXPECT_EQ(left, (std::set<std::string>{"crashlog", "crashsysinfolog"}));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "WARN unreadable crash report deleted dir=" + dir.path().string());
    // Only the start is compared, because the error for removing a folder as a file differs
    // between systems.
    EXPECT_TRUE(
        lines[1].starts_with("WARN crash report not deleted path=" + (dir / "crashlog").string() + " error="))
        << lines[1];
    EXPECT_EQ(lines[2], "WARN crash report not deleted path=" + (dir / "crashsysinfolog").string() +
                            " error=Device or resource busy (os error 16)");
}

} // namespace
