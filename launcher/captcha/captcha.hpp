// The captcha window (module tovrin_launcher::captcha). When the portal wants a captcha for a login, a small
// window opens a text file on the environment's own portal host; a script run at the start of that page
// replaces it with the captcha widget for the login form's site key, and when the player solves it, navigates
// to a fixed address under the reserved domain "invalid" that never resolves. The window's navigation handler
// catches that navigation, takes the token from its query and hands it to the waiting sign-in through a
// one-shot channel. Closing the window ends the wait without a token.
//
//   auto token = co_await captcha_window(opener, Environment::Production, site_key);
//   // expected: the token (empty when the redirect carried none), or none when the window was closed;
//   // unexpected: "the captcha window did not open: ..."
#pragma once

#include "core/env/env.hpp"
#include "core/runtime/runtime.hpp"
#include "launcher/captcha/window.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::captcha {

using tovrin_core::env::Environment;

inline constexpr std::string_view kLogTarget = "tovrin_launcher::captcha";
// Never resolves: names under "invalid" cannot exist.
inline constexpr std::string_view kRedirectHost = "captcha.tovrin.invalid";
inline constexpr std::string_view kWindowLabel = "captcha";
inline constexpr std::string_view kWindowTitle = "Drakensang captcha";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 720;
// A small text file on the portal's own origin: the widget runs on the portal's address.
inline constexpr std::string_view kPagePath = "/cdndata/__root.txt";

// Where the token goes: the sending end of the one-shot channel, taken out by whoever comes first (the
// navigation handler with a token, or the window's destruction without one).
class TokenSlot {
  public:
    explicit TokenSlot(tovrin_core::runtime::OneshotSender<std::string> sender)
        : sender_(std::move(sender)) {}
    [[nodiscard]] std::optional<tovrin_core::runtime::OneshotSender<std::string>> take();

  private:
    std::mutex mutex_;
    std::optional<tovrin_core::runtime::OneshotSender<std::string>> sender_;
};

// The script that turns the page into the captcha widget. The values enter the script JSON-encoded.
[[nodiscard]] std::string captcha_script(std::string_view redirect_host, std::string_view site_key,
                                         std::string_view script_url);

// The value of the first "token" pair of an application/x-www-form-urlencoded query ("+" is a space,
// percent escapes decoded once), or the empty text.
[[nodiscard]] std::string token_from_query(std::string_view query);

// Whether the window may go to `url`: the portal host of the environment, exactly; never the redirect host,
// whose token goes to the slot instead; nothing else.
[[nodiscard]] bool on_captcha_navigation(TokenSlot& slot, std::string_view portal_host, std::string_view url);

// Opens the captcha window for the environment and the site key and waits, without time limit, for its
// token. The window is closed before the answer.
Task<std::expected<std::optional<std::string>, std::string>>
captcha_window(WindowOpener& opener, Environment env, std::string site_key);

} // namespace tovrin_launcher::captcha
