// The launcher end to end, as a user meets it: the real program (with a page driver, tovrin-e2e-launcher)
// and its real page against the local game world (tovrin-world), on a private X display with a throw-away
// keyring and a temporary home. Through the page: the content is prepared, accounts sign in (one through
// the real captcha window), worlds are pinged, two game clients start (the second in a sandbox), one is
// stopped, an account signs out, the newer launcher version shows, and the window closes; the program then
// ends with 0 and its log holds no password.
#include "core/env/env.hpp"
#include "tests/e2e/page_link.hpp"
#include "tests/support/announcing_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/keyring_session.hpp"
#include "tests/support/stand_in_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tools/world/world.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tovrin_test::element;
using tovrin_test::TempDir;
using tovrin_tools::world::demo_accounts;
using tovrin_tools::world::DemoAccount;

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        ADD_FAILURE() << name << " is not set";
    }
    return value;
}

DemoAccount account_named(const std::string& user) {
    for (const auto& account : demo_accounts()) {
        if (account.user == user) {
            return account;
        }
    }
    ADD_FAILURE() << "no demo account " << user;
    return {};
}

// Whether the process is gone (or only waits to be reaped).
bool gone(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto state_at = line.rfind(')') + 2;
    return state_at >= line.size() || line[state_at] == 'Z';
}

// Game clients the launcher left running are stopped with the test, by their process ids.
struct StandIns {
    std::vector<std::uint32_t> pids;
    ~StandIns() {
        for (const auto pid : pids) {
            if (!gone(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGTERM);
            }
        }
    }
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keyring_.ready()) << "no keyring (are dbus and gnome-keyring installed?)";
        ASSERT_TRUE(display_.ready());
        const char* world_program = variable("TOVRIN_WORLD");
        const char* launcher_program = variable("TOVRIN_E2E_LAUNCHER");
        ASSERT_TRUE(world_program != nullptr && launcher_program != nullptr);
        // The stand-in captcha presses its own button: nobody is there to click it.
        world_ = std::make_unique<tovrin_test::AnnouncingProcess>(
            world_program, std::vector<std::string>{"--dir", (home_ / "world").string(), "--ready-fd", "{fd}",
                                                    "--captcha", "auto"});
        ASSERT_TRUE(world_->line()) << "the local game world did not start";
        for (const char* folder : {"config", "data", "cache", "tmp"}) {
            stdfs::create_directories(home_ / folder);
        }
        link_ = std::make_unique<tovrin_test::PageLink>(home_ / "driver.sock");
        launcher_ = std::make_unique<tovrin_test::ChildProcess>(
            std::vector<std::string>{launcher_program},
            tovrin_test::environment_with(
                {"TOVRIN_", "HOME=", "XDG_", "TMPDIR=", "GDK_BACKEND=", "WEBKIT_"},
                {"TOVRIN_DEV_NETWORK=" + *world_->line(),
                 "TOVRIN_E2E_DRIVER=" + (home_ / "driver.sock").string(), "HOME=" + home_.path().string(),
                 "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                 "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                 "TMPDIR=" + (home_ / "tmp").string(), "GDK_BACKEND=x11", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                 "WEBKIT_DISABLE_DMABUF_RENDERER=1"}),
            home_.path(), home_ / "launcher.txt");
        ASSERT_GT(launcher_->pid(), 0);
        ASSERT_TRUE(link_->accept([&] { return !launcher_->ended(); }, 2min))
            << "the launcher never connected its page driver:\n"
            << tovrin_test::read_file(home_ / "launcher.txt");
        ASSERT_TRUE(link_->wait_for("the page", "document.getElementById('app')?.childElementCount > 0"));
    }

    // A failure shows what the launcher logged and printed.
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "the launcher's log:\n"
                      << tovrin_test::read_file(log_file()) << "\nits output:\n"
                      << tovrin_test::read_file(home_ / "launcher.txt") << "\n";
        }
    }

    stdfs::path log_file() const { return home_ / "data" / "app.tovrin.launcher" / "logs" / "tovrin.log"; }

    // The content folder of the production environment; sandboxes live below it.
    stdfs::path production() const { return home_ / "tmp" / "tovrin-launcher" / "production"; }

    // Adds an account through the sign-in dialog with its typed password, on its environment's server.
    void add_account(const DemoAccount& account, bool from_menu) {
        if (from_menu) {
            ASSERT_TRUE(link_->click("the account menu", element("button.account-trigger")));
            ASSERT_TRUE(link_->click("Add account", element("[role=menuitem]", "Add account")));
        } else {
            ASSERT_TRUE(link_->click("Add account", element("button", "Add account")));
        }
        if (account.env != tovrin_core::env::Environment::Production) {
            ASSERT_TRUE(link_->click("the server list", element("[role=combobox][aria-label=Server]")));
            std::string name(tovrin_core::env::name(account.env));
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            ASSERT_TRUE(link_->click("the server " + name, element("[role=option]", name)));
        }
        ASSERT_TRUE(
            link_->type("the user name", element("form#sign-in input[autocomplete=username]"), account.user));
        ASSERT_TRUE(
            link_->type("the password", element("form#sign-in input[type=password]"), account.password));
        ASSERT_TRUE(link_->click("Sign in", element("button[type=submit][form=sign-in]")));
    }

    // The play bar's button in `state`.
    static std::string bar(const std::string& state) {
        return element(".playbar button.main[data-state=" + state + "]");
    }

    // The play of the open account: the stand-in client's start in `location`.
    std::uint32_t play_in(const stdfs::path& location) {
        if (!link_->click("Play", bar("play")) || !link_->wait_for("the running game", bar("running"))) {
            return 0;
        }
        // Each look waits a while itself; a loaded machine may take longer to start a shell.
        std::optional<tovrin_test::StandInStart> start;
        for (int look = 0; look < 12 && !start; ++look) {
            start = tovrin_test::wait_for_stand_in(location);
        }
        if (!start) {
            ADD_FAILURE() << "no game client started in " << location << "; the page shows:\n"
                          << link_->page_text();
            return 0;
        }
        stand_ins_.pids.push_back(start->pid);
        EXPECT_TRUE(start->cwd.starts_with((location / "DSOClient").string() + "/")) << start->cwd;
        return start->pid;
    }

    tovrin_test::KeyringSession keyring_;
    tovrin_test::XvfbDisplay display_;
    TempDir home_;
    std::unique_ptr<tovrin_test::AnnouncingProcess> world_;
    std::unique_ptr<tovrin_test::PageLink> link_;
    std::unique_ptr<tovrin_test::ChildProcess> launcher_;
    StandIns stand_ins_;
};

TEST_F(EndToEnd, FromTheFirstStartToQuitThroughThePage) {
    const auto hero = account_named("Hero");
    const auto sidekick = account_named("Sidekick");
    const auto warden = account_named("Warden");
    ASSERT_TRUE(warden.captcha);

    // Sign in with a typed password; the play bar then says the content is in.
    add_account(hero, false);
    ASSERT_TRUE(link_->wait_for("the content prepared",
                                element(".playbar .status[data-status=done]", "Files up to date")));
    ASSERT_TRUE(link_->wait_for("Play", bar("play")));
    ASSERT_TRUE(link_->wait_for("Hero's worlds", element(".row .name", "Europe 1")));

    // Play: the game client starts in the main folder.
    const auto first = play_in(production());
    ASSERT_NE(first, 0u);

    // The servers view shows measured times (estimated or exact).
    ASSERT_TRUE(link_->wait_for(
        "a ping time",
        "[...document.querySelectorAll('.row .ping')].some((e) => /\\d+ ms/.test(e.textContent))"));

    // A second account plays beside the first, in a sandbox.
    add_account(sidekick, true);
    ASSERT_TRUE(link_->wait_for("Sidekick's play bar", bar("play")));
    const auto second = play_in(production() / "sandbox" / "1");
    ASSERT_NE(second, 0u);
    EXPECT_FALSE(gone(first));

    // Stop the second game from its play bar.
    ASSERT_TRUE(link_->click("Close the game", element("button[aria-label='Close the game']")));
    ASSERT_TRUE(link_->wait_for("Sidekick's play bar after the stop", bar("play")));
    EXPECT_TRUE(tovrin_test::eventually([&] { return gone(second); }, 2min));
    EXPECT_FALSE(gone(first));

    // Sign out the open account.
    ASSERT_TRUE(link_->click("the account menu", element("button.account-trigger")));
    ASSERT_TRUE(link_->click("Sign out", element("[role=menuitem]", "Sign out")));
    ASSERT_TRUE(link_->wait_for("the signed-out account", element("p", "This account is signed out.")));

    // The account on the server that asks for a captcha signs in through the captcha window.
    add_account(warden, true);
    ASSERT_TRUE(link_->wait_for("Warden's worlds", element(".row .name", "Test 1")));

    // The update check found the world's newer version.
    ASSERT_TRUE(link_->wait_for(
        "the newer version",
        element("button[aria-label='Update to " + std::string(tovrin_tools::world::kNewerVersion) + "']")));

    // Quit from the title bar.
    ASSERT_TRUE(link_->click("Close", element("button.window-button.close")));
    const auto status = launcher_->exit_status(2min);
    ASSERT_TRUE(status) << "the launcher did not end";
    EXPECT_EQ(*status, 0) << tovrin_test::read_file(home_ / "launcher.txt");

    // No password of any demo account in the log (nor in the program's output).
    const auto log = tovrin_test::read_file(log_file());
    EXPECT_NE(log.find("settings loaded"), std::string::npos);
    const auto output = tovrin_test::read_file(home_ / "launcher.txt");
    for (const auto& account : demo_accounts()) {
        EXPECT_EQ(log.find(account.password), std::string::npos) << account.user;
        EXPECT_EQ(output.find(account.password), std::string::npos) << account.user;
    }
}

} // namespace
