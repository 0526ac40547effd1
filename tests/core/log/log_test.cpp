/*
 * These tests follow an event from the logging calls to the current sink. They check that the
 * target, message and fields arrive in order, that the sink's enabled is asked before any field is
 * formatted, and that a scoped capture gives the previous sink back. The sink is shared by the
 * whole process, so each test that replaces it restores it.
 */
#include "core/log/log.hpp"
#include "tests/support/capture_log.hpp"

#include <gtest/gtest.h>

namespace tlog = tovrin_core::log;

namespace {

// A value that counts how often it is formatted. The count sits behind a pointer because the
// formatter only gets a const reference.
struct Counted {
    int* formatted;
};

class OnlyWarnings final : public tlog::Sink {
  public:
    [[nodiscard]] bool enabled(tlog::Level level, std::string_view) const override {
        return level >= tlog::Level::Warn;
    }
    void write(const tlog::Event& e) override { kept.push_back(e); }
    std::vector<tlog::Event> kept;
};

} // namespace

template <> struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, format_context& ctx) const {
        ++*c.formatted;
        // Always prints 7, so the text in the kept event shows that it came from this formatter.
        return fmt::formatter<int>::format(7, ctx);
    }
};

TEST(Log, EventKeepsTargetMessageAndFieldsInOrder) {
    tovrin_test::ScopedCapture capture;
    tlog::info("tovrin_net::sync", "sync finished", tlog::field("files", 12),
               tlog::debug_field("url", "a\"b"), tlog::field("dir", std::string("/tmp/x")));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tlog::Level::Info);
    EXPECT_EQ(events[0].target, "tovrin_net::sync");
    EXPECT_EQ(events[0].message, "sync finished");
    // debug_field writes its value quoted and escaped, so a"b becomes "a\"b"; field leaves text as
    // it is.
    EXPECT_EQ(events[0].fields,
              (std::vector<tlog::Field>{{"files", "12"}, {"url", "\"a\\\"b\""}, {"dir", "/tmp/x"}}));
    EXPECT_EQ(*events[0].field("dir"), "/tmp/x");
    EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Log, RejectedEventsAreNotFormatted) {
    auto sink = std::make_shared<OnlyWarnings>();
    auto previous = tlog::set_sink(sink);
    int formatted = 0;
    tlog::debug("tovrin_net::http", "request sent", tlog::field("n", Counted{&formatted}));
    tlog::warn("tovrin_net::http", "request retried", tlog::field("n", Counted{&formatted}));
    // Restored before the checks, because a failed ASSERT leaves the test at once.
    tlog::set_sink(previous);
    // The debug event is turned away unformatted and the warning is formatted exactly once.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(sink->kept.size(), 1u);
    EXPECT_EQ(sink->kept[0].message, "request retried");
    EXPECT_EQ(sink->kept[0].fields[0].value, "7");
}

TEST(Log, ScopedCaptureRestoresThePreviousSink) {
    auto outer = std::make_shared<OnlyWarnings>();
    auto previous = tlog::set_sink(outer);
    {
        tovrin_test::ScopedCapture capture;
        tlog::error("tovrin_launcher", "launcher failed");
        EXPECT_EQ(capture.sink().with_message("launcher failed").size(), 1u);
    }
    EXPECT_EQ(tlog::current_sink(), outer);
    // The outer sink accepts errors, so its being empty proves that the capture took the event
    // instead.
    EXPECT_TRUE(outer->kept.empty());
    tlog::set_sink(previous);
}
