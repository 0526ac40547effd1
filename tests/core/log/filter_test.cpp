/*
 * These tests check how the text of a log setting becomes a filter and which events that filter
 * lets through. A table pairs each text with probes, and one test builds the filter with from_env
 * and asks it about every probe. Two smaller tests cover the most verbose level a filter can pass
 * and the texts that parse refuses. The difference between them matters: parse reports bad text as
 * no value, while from_env answers it with the default filter.
 */
#include "core/log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tlog = tovrin_core::log;
using tlog::Level;

namespace {

// One question to a filter: whether an event of this level and target is expected to be written.
struct Probe {
    Level level;
    const char* target;
    bool written;
};

struct FilterCase {
    const char* name;
    // Unset and empty are different settings: nullptr gives the default of info and up, while ""
    // gives a filter that passes nothing.
    const char* env; // nullptr: unset
    std::vector<Probe> probes;
};

// Each case carries probes on both sides of its rule. In
// "tovrin_net::http=warn,debug,tovrin_net=error", the http module follows its own warn,
// tovrin_net::sync falls back to the error of tovrin_net, and tovrin_launcher gets the bare debug.
// Module names match by whole path parts, so a directive for tovrin_launcher does not reach
// tovrin_launchers.
const std::vector<FilterCase>& filter_cases() {
    static const std::vector<FilterCase> cases{
        {"unset: the default writes info and up of every target",
         nullptr,
         {{Level::Debug, "tovrin_launcher", false},
          {Level::Info, "tovrin_launcher::state", true},
          {Level::Info, "tovrin_net::http", true},
          {Level::Debug, "tovrin_net::http", false},
          {Level::Error, "tovrin_launcher", true},
          {Level::Info, "hyper", true}}},
        {"a bare level applies to every target",
         "debug",
         {{Level::Debug, "tovrin_launcher", true},
          {Level::Debug, "tovrin_net::sync", true},
          {Level::Trace, "tovrin_net::sync", false}}},
        {"a module's directive covers the modules below it and nothing else",
         "tovrin_launcher=debug",
         {{Level::Debug, "tovrin_launcher", true},
          {Level::Debug, "tovrin_launcher::state", true},
          {Level::Error, "tovrin_net::http", false},
          {Level::Error, "tovrin_launchers", false},
          {Level::Error, "other", false}}},
        {"the most specific directive decides, wherever it stands",
         "tovrin_net::http=warn,debug,tovrin_net=error",
         {{Level::Info, "tovrin_net::http", false},
          {Level::Warn, "tovrin_net::http", true},
          {Level::Warn, "tovrin_net::sync", false},
          {Level::Error, "tovrin_net::sync", true},
          {Level::Debug, "tovrin_launcher", true}}},
        {"off silences a module",
         "info,tovrin_net=off",
         {{Level::Error, "tovrin_net::mirror", false}, {Level::Info, "tovrin_launcher", true}}},
        {"level words in any case, blanks and empty pieces are accepted",
         " WARN , ,tovrin_launcher = Debug",
         {{Level::Info, "tovrin_net", false}, {Level::Debug, "tovrin_launcher::vault", true}}},
        {"one unknown level drops the whole value for the default",
         "debug,tovrin_launcher=verbose",
         {{Level::Debug, "tovrin_launcher", false}, {Level::Info, "tovrin_launcher", true}}},
        {"a bare word that is no level drops the whole value",
         "tovrin_launcher,debug",
         {{Level::Debug, "tovrin_net", false}, {Level::Info, "tovrin_net", true}}},
        {"a target that is no module path drops the whole value",
         "tovrin net=debug",
         {{Level::Debug, "tovrin_net", false}, {Level::Info, "tovrin_net", true}}},
        {"set but empty lets nothing through",
         "",
         {{Level::Error, "tovrin_launcher", false}, {Level::Info, "tovrin_net::http", false}}},
        {"text that is not UTF-8 gives the default",
         "debug\xff",
         {{Level::Debug, "tovrin_launcher", false}, {Level::Info, "tovrin_launcher", true}}},
    };
    return cases;
}

} // namespace

TEST(LogFilter, DecidesEachEventAsTheValueSays) {
    for (const auto& c : filter_cases()) {
        const auto filter = tlog::Filter::from_env(c.env);
        for (const auto& probe : c.probes) {
            // The case name, level and target are printed on failure, because all the cases share
            // this one check.
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.written)
                << c.name << ": " << tlog::level_name(probe.level) << " " << probe.target;
        }
    }
}

TEST(LogFilter, MostVerboseLevelIsTheLeastOfItsDirectives) {
    EXPECT_EQ(tlog::Filter::from_env(nullptr).most_verbose(), Level::Info);
    // A single module at debug is enough to make the answer Debug, although the bare level is
    // warn. The result is a bound over all targets, not a promise that any given target passes.
    EXPECT_EQ(tlog::Filter::from_env("warn,tovrin_net::http=debug").most_verbose(), Level::Debug);
    // When no event can pass there is no level to name, so both "off" and the empty text give
    // nullopt.
    EXPECT_EQ(tlog::Filter::from_env("off").most_verbose(), std::nullopt);
    EXPECT_EQ(tlog::Filter::from_env("").most_verbose(), std::nullopt);
}

TEST(LogFilter, ParseRefusesOnlyInvalidText) {
    // Empty text is valid and yields a filter without directives; it is not treated as an error.
    EXPECT_TRUE(tlog::Filter::parse("").has_value());
    EXPECT_TRUE(tlog::Filter::parse("a::b_2=trace").has_value());
    // In order: no target, a path ending in its separator, a name starting with a digit, no level,
    // a second equals sign, and a bare word that is not a level.
    for (const char* bad : {"=info", "a::=info", "2a=info", "a=", "a=info=debug", "loud"}) {
        EXPECT_FALSE(tlog::Filter::parse(bad).has_value()) << bad;
    }
}
