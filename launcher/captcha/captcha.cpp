#include "launcher/captcha/captcha.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/http/url.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovrin_launcher::captcha {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;

namespace {

// The captcha page: the widget alone, centred on the launcher's background. Runs in the top frame only.
constexpr std::string_view kScript = R"js((function () {
  if (window !== window.top) {
    return;
  }
  var redirectHost = @REDIRECT@;
  var siteKey = @SITE_KEY@;
  var scriptUrl = @SCRIPT_URL@;
  function done(token) {
    window.location.replace("https://" + redirectHost + "/captcha?token=" + encodeURIComponent(token));
  }
  document.addEventListener("DOMContentLoaded", function () {
    var style = document.createElement("style");
    style.textContent =
      "html,body{margin:0;height:100%;background:#16161a}body{display:grid;place-items:center}";
    var widget = document.createElement("div");
    document.documentElement.appendChild(style);
    document.body.replaceChildren(widget);
    window.tovrinCaptcha = function () {
      hcaptcha.render(widget, { sitekey: siteKey, theme: "dark", callback: done });
    };
    var script = document.createElement("script");
    script.src = scriptUrl;
    document.documentElement.appendChild(script);
  }, { once: true });
})();
)js";

std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::optional<rt::OneshotSender<std::string>> TokenSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sender_, std::nullopt);
}

std::string captcha_script(std::string_view redirect_host, std::string_view site_key,
                           std::string_view script_url) {
    std::string script(kScript);
    for (const auto& [mark, value] : {std::pair{std::string_view("@REDIRECT@"), redirect_host},
                                      std::pair{std::string_view("@SITE_KEY@"), site_key},
                                      std::pair{std::string_view("@SCRIPT_URL@"), script_url}}) {
        script.replace(script.find(mark), mark.size(), js_string(value));
    }
    return script;
}

std::string token_from_query(std::string_view query) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const auto eq = pair.find('=');
        if (tovrin_core::text::form_decode(pair.substr(0, eq)) == "token") {
            return eq == std::string_view::npos ? std::string()
                                                : tovrin_core::text::form_decode(pair.substr(eq + 1));
        }
        query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    }
    return {};
}

bool on_captcha_navigation(TokenSlot& slot, std::string_view portal_host, std::string_view url) {
    auto parsed = tovrin_net::http::Url::parse(url);
    if (!parsed || parsed->host().empty()) {
        return false;
    }
    if (parsed->host() == kRedirectHost) {
        auto token = token_from_query(parsed->query());
        if (auto sender = slot.take()) {
            if (sender->send(std::move(token))) {
                tlog::debug(kLogTarget, "captcha token arrived after the login gave up");
            }
        }
        // The redirect address never resolves: it is never loaded.
        return false;
    }
    return parsed->host() == portal_host;
}

Task<std::expected<std::optional<std::string>, std::string>>
captcha_window(WindowOpener& opener, Environment env, std::string site_key) {
    auto [sender, receiver] = rt::oneshot<std::string>();
    auto slot = std::make_shared<TokenSlot>(std::move(sender));
    const std::string portal_host(tovrin_core::env::portal_host(env));
    WindowSpec spec{
        .label = std::string(kWindowLabel),
        .title = std::string(kWindowTitle),
        .width = kWindowWidth,
        .height = kWindowHeight,
        .page = fmt::format("https://{}{}", portal_host, kPagePath),
        .init_script = captcha_script(kRedirectHost, site_key,
                                      tovrin_core::dev_network::network_config().captcha_script_url),
        .on_navigation =
            [slot, portal_host](const std::string& url) {
                return on_captcha_navigation(*slot, portal_host, url);
            },
        // Dropping the sending end ends the wait without a token.
        .on_destroyed = [slot] { (void)slot->take(); },
    };
    auto opening = opener.open(std::move(spec));
    auto window = co_await std::move(opening);
    if (!window) {
        co_return std::unexpected(fmt::format("the captcha window did not open: {}", window.error()));
    }
    auto receiving = receiver.receive();
    auto token = co_await std::move(receiving);
    auto closing = (*window)->close();
    if (auto closed = co_await std::move(closing); !closed) {
        tlog::debug(kLogTarget, "captcha window already gone", tlog::field("error", closed.error()));
    }
    co_return token;
}

namespace {

class NoWindowSystem final : public WindowOpener {
  public:
    Task<std::expected<std::shared_ptr<Window>, std::string>> open(WindowSpec) override {
        co_return std::unexpected(std::string("no window system is available"));
    }
};

} // namespace

WindowOpener& no_window_system() {
    static NoWindowSystem none;
    return none;
}

} // namespace tovrin_launcher::captcha
