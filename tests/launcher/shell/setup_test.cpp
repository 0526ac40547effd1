// The setup step against a local game portal: the log file with its first line, the settings, the state,
// the commands and the first preparation; and what it does when a folder is missing or unusable.
#include "core/log/log.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/setup.hpp"
#include "launcher/state/preparation.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/content_portal.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <regex>

namespace {

namespace shell = tovrin_launcher::shell;
namespace tlog = tovrin_core::log;
using tovrin_test::read_file;

// Runs the setup step with no log installed before it and `TOVRIN_LOG` as given (nullptr: unset); puts the
// test process's log and variable back afterwards.
class SetupStep : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* value = std::getenv("TOVRIN_LOG")) {
            saved_filter_ = value;
        }
        previous_ = tlog::set_sink(nullptr);
    }
    void TearDown() override {
        wait_for_preparations();
        runtime_.shutdown();
        backend_ = {};
        tlog::set_sink(previous_);
        if (saved_filter_) {
            ::setenv("TOVRIN_LOG", saved_filter_->c_str(), 1);
        } else {
            ::unsetenv("TOVRIN_LOG");
        }
    }

    // Lets every started preparation come to its end: one stopped on its way would leave its request
    // behind when the runtime stops.
    void wait_for_preparations() {
        const auto ended = [&] {
            const auto preps = events_.of("prep");
            return std::count_if(preps.begin(), preps.end(), [](const auto& prep) {
                       return prep["stage"] == "ready" || prep["stage"] == "failed";
                   }) >= started_;
        };
        EXPECT_TRUE(tovrin_test::eventually(ended, std::chrono::seconds(120)));
    }

    std::expected<void, std::string> run(const shell::Folders& folders, const char* filter) {
        wait_for_preparations();
        if (folders.data_dir) {
            // The game's content goes below the test's home, not into the user's temporary folder.
            auto settings = tovrin_launcher::settings::default_settings();
            settings.content_root = (home_ / "content").string();
            tovrin_launcher::settings::FileState file;
            EXPECT_TRUE(tovrin_launcher::settings::write_settings(*folders.data_dir, settings, file));
        }
        if (filter != nullptr) {
            ::setenv("TOVRIN_LOG", filter, 1);
        } else {
            ::unsetenv("TOVRIN_LOG");
        }
        auto backend = shell::setup_app(folders, services_, events_, runtime_.executor(), {});
        if (!backend) {
            return std::unexpected(backend.error());
        }
        backend_ = std::move(*backend);
        ++started_;
        return {};
    }

    tovrin_test::ContentPortal content_;
    tovrin_net::services::Services services_ = content_.services();
    tovrin_test::RecordingEvents events_;
    tovrin_core::runtime::Runtime runtime_{2};
    tovrin_test::TempDir home_;
    shell::Backend backend_;
    std::shared_ptr<tlog::Sink> previous_;
    std::optional<std::string> saved_filter_;
    long started_ = 0;
};

} // namespace

TEST_F(SetupStep, LogsLoadsTheSettingsCreatesTheStateAndStartsThePreparation) {
    const auto logs = home_ / "local" / "logs";
    tovrin_test::write_file(logs / "tovrin.log", "a line of the previous run\n");
    ASSERT_TRUE(run({logs, home_ / "config"}, nullptr));

    const auto log = read_file(logs / "tovrin.log");
    const auto first = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                                   R"(tovrin_launcher::state: settings loaded dir=)" +
                                                   (home_ / "config").string() + " profiles=0")))
        << log;
    EXPECT_EQ(log.find("previous run"), std::string::npos);
    // The first preparation runs and reports through the events.
    EXPECT_TRUE(
        tovrin_test::eventually([&] { return !events_.of("prep").empty(); }, std::chrono::seconds(60)));
    std::promise<tovrin_launcher::commands::Answer> answered;
    ASSERT_TRUE(backend_.dispatcher->handle("clients", tovrin_launcher::commands::Json::object(),
                                            [&](auto answer) { answered.set_value(std::move(answer)); }));
    const auto answer = answered.get_future().get();
    ASSERT_TRUE(std::holds_alternative<tovrin_launcher::commands::Ok>(answer));
    EXPECT_EQ(std::get<tovrin_launcher::commands::Ok>(answer).value,
              tovrin_launcher::commands::Json::array());
}

TEST_F(SetupStep, TheFilterDecidesWhatTheFileHolds) {
    const auto logs = home_ / "logs";
    ASSERT_TRUE(run({logs, home_ / "config"}, ""));
    tlog::error("tovrin_launcher", "launcher failed");
    tlog::set_sink(nullptr);
    EXPECT_EQ(read_file(logs / "tovrin.log"), "");

    ASSERT_TRUE(run({logs, home_ / "config"}, "tovrin_launcher=debug"));
    tlog::debug("tovrin_launcher", "window not focused");
    tlog::info("tovrin_net::http", "request sent");
    const auto log = read_file(logs / "tovrin.log");
    EXPECT_NE(log.find("DEBUG tovrin_launcher: window not focused\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("tovrin_net"), std::string::npos) << log;
}

TEST_F(SetupStep, AnInstalledLogStaysAndHearsThatAnotherWasRefused) {
    auto capture = std::make_shared<tovrin_test::CapturingSink>();
    tlog::set_sink(capture);
    ASSERT_TRUE(run({home_ / "logs", home_ / "config"}, nullptr));
    EXPECT_EQ(tlog::current_sink(), capture);
    EXPECT_EQ(capture->with_message("logger already installed").size(), 1u);
    EXPECT_EQ(capture->events().front().message, "logger already installed");
    EXPECT_EQ(*capture->with_message("settings loaded").front().field("profiles"), "0");
}

TEST_F(SetupStep, AnUnusableLogFolderLeavesTheLauncherRunningWithoutALog) {
    tovrin_test::write_file(home_ / "logs", "a file where the folder should be");
    ASSERT_TRUE(run({home_ / "logs", home_ / "config"}, nullptr));
    EXPECT_NE(tlog::current_sink(), nullptr);
    EXPECT_TRUE(backend_.state != nullptr);
    EXPECT_EQ(read_file(home_ / "logs"), "a file where the folder should be");
}

TEST_F(SetupStep, MissingFoldersFailTheSetup) {
    // Without a log folder nothing happens at all, not even logging.
    EXPECT_FALSE(run({std::nullopt, home_ / "config"}, nullptr));
    EXPECT_EQ(tlog::current_sink(), nullptr);
    // Without a settings folder logging stays installed, and nothing else starts.
    EXPECT_FALSE(run({home_ / "logs", std::nullopt}, nullptr));
    EXPECT_NE(tlog::current_sink(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(home_ / "logs" / "tovrin.log"));
    EXPECT_TRUE(events_.sent().empty());
}
