// A captcha window system for tests: instead of a web view, a script of what happens once the window is
// open (the page's navigations, the player closing the window), played on a thread of its own as the
// window system's thread would. It records every window it opened, every navigation's decision and every
// close.
//
//   tovrin_test::ScriptedCaptcha windows;
//   windows.play({.navigations = {"https://captcha.tovrin.invalid/captcha?token=abc"}});
//   state.sign_in_system.captcha = &windows;
#pragma once

#include "launcher/captcha/window.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_test {

class ScriptedCaptcha final : public tovrin_launcher::captcha::WindowOpener {
  public:
    struct Script {
        std::vector<std::string> navigations{};  // addresses the page goes to, in order
        bool player_closes = false;              // then the player closes the window
        std::optional<std::string> open_error{}; // the window system refuses to open the window
    };

    ScriptedCaptcha();
    ~ScriptedCaptcha() override;
    ScriptedCaptcha(const ScriptedCaptcha&) = delete;
    ScriptedCaptcha& operator=(const ScriptedCaptcha&) = delete;

    // What happens in every window opened from now on.
    void play(Script script);

    tovrin_core::runtime::Task<std::expected<std::shared_ptr<tovrin_launcher::captcha::Window>, std::string>>
    open(tovrin_launcher::captcha::WindowSpec spec) override;

    // Waits until every script played to its end.
    void wait_idle();

    [[nodiscard]] std::vector<tovrin_launcher::captcha::WindowSpec> opened() const;
    // Whether each navigation was allowed, in the order they were made.
    [[nodiscard]] std::vector<bool> decisions() const;
    // How many times the launcher asked to close a window, and how many of those found it gone.
    [[nodiscard]] std::size_t closes() const;
    [[nodiscard]] std::size_t closes_of_gone_windows() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::mutex players_mutex_;
    std::vector<std::thread> players_;
};

} // namespace tovrin_test
