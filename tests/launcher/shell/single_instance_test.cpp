/*
 * Checks that one launcher holds a name and that later launches pass their arguments to it. A
 * claim yields an instance for the first caller and nothing for later ones. The holder gets their
 * arguments through its watch callback while the GTK main loop runs, so the test has to drive that
 * loop.
 */
#include "launcher/shell/single_instance.hpp"
#include "tests/launcher/shell/page_driver.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace shell = tovrin_launcher::shell;

namespace {

// The process id keeps test runs at the same time apart, and `what` separates the tests within one
// run.
std::string unique_name(const char* what) {
    return shell::instance_name("/nowhere/" + std::to_string(::getpid()) + "/" + what);
}

} // namespace

TEST(SingleInstance, LaterLaunchesHandTheirArgumentsToTheFirst) {
    const auto name = unique_name("hand-over");
    auto first = shell::SingleInstance::claim(name, {"tovrin"});
    ASSERT_TRUE(first.has_value());
    std::vector<std::vector<std::string>> later;
    first->watch([&](std::vector<std::string> args) { later.push_back(std::move(args)); });

    // The empty argument and the one with a blank and a non-ASCII letter must arrive unchanged and
    // in their places.
    EXPECT_FALSE(shell::SingleInstance::claim(name, {"tovrin", "--flag", "", "ü x"}).has_value());
    EXPECT_FALSE(shell::SingleInstance::claim(name, {"tovrin"}).has_value());
    ASSERT_TRUE(tovrin_test::run_loop_until([&] { return later.size() == 2; }));
    EXPECT_EQ(later[0], (std::vector<std::string>{"tovrin", "--flag", "", "ü x"}));
    EXPECT_EQ(later[1], (std::vector<std::string>{"tovrin"}));
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstEnds) {
    const auto name = unique_name("release");
    {
        auto first = shell::SingleInstance::claim(name, {});
        ASSERT_TRUE(first.has_value());
    }
    auto next = shell::SingleInstance::claim(name, {});
    EXPECT_TRUE(next.has_value());
}

TEST(SingleInstance, OneInstancePerUserAndSettingsFolder) {
    EXPECT_EQ(shell::instance_name("/home/a/.config/app.tovrin.launcher"),
              shell::instance_name("/home/a/.config/app.tovrin.launcher"));
    EXPECT_NE(shell::instance_name("/home/a/.config/app.tovrin.launcher"),
              shell::instance_name("/home/b/.config/app.tovrin.launcher"));
    EXPECT_TRUE(
        shell::instance_name("/x").starts_with("app.tovrin.launcher." + std::to_string(::getuid()) + "."));
}
