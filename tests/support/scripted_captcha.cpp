/*
 * Plays a scripted captcha window on a thread per opened window. open() records the request,
 * copies the current script and starts a player that feeds the navigations to the window's
 * handlers and may then destroy it, while the launcher can call close() at the same time. Players
 * and windows report into one shared record under its mutex, and wait_idle() joins the players so
 * that their results are complete.
 */
#include "tests/support/scripted_captcha.hpp"

namespace tovrin_test {

using tovrin_launcher::captcha::Window;
using tovrin_launcher::captcha::WindowSpec;

// Owned jointly by the opener, its windows and the player threads, so a window the launcher still
// holds can count a close after the opener is gone.
struct ScriptedCaptcha::Shared {
    mutable std::mutex mutex;
    Script script;
    std::vector<WindowSpec> opened;
    std::vector<bool> decisions;
    std::size_t closes = 0;
    std::size_t closes_of_gone = 0;
};

namespace {

// One open window; the script and the launcher both may end it, the first one wins.
class ScriptedWindow final : public Window {
  public:
    ScriptedWindow(WindowSpec spec, std::shared_ptr<ScriptedCaptcha::Shared> shared)
        : spec_(std::move(spec)), shared_(std::move(shared)) {}

    // Ends the window as the window system does: the destruction handler runs once.
    bool destroy() {
        {
            std::lock_guard lock(mutex_);
            if (gone_) {
                return false;
            }
            // Set under the lock, so of two racing callers just one goes on to run the handler.
            gone_ = true;
        }
        // Called without the lock, so the handler may call back into this window.
        spec_.on_destroyed();
        return true;
    }

    bool navigate(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            if (gone_) {
                return false;
            }
        }
        return spec_.on_navigation(url);
    }

    // Every request is counted, but one that finds the window already gone is counted a second
    // time in closes_of_gone and returns an error.
    tovrin_core::runtime::Task<std::expected<void, std::string>> close() override {
        const bool closed = destroy();
        std::lock_guard lock(shared_->mutex);
        ++shared_->closes;
        if (!closed) {
            ++shared_->closes_of_gone;
            co_return std::unexpected(std::string("the window is already closed"));
        }
        co_return std::expected<void, std::string>();
    }

  private:
    WindowSpec spec_;
    std::shared_ptr<ScriptedCaptcha::Shared> shared_;
    std::mutex mutex_;
    bool gone_ = false;
};

} // namespace

ScriptedCaptcha::ScriptedCaptcha() : shared_(std::make_shared<Shared>()) {}

ScriptedCaptcha::~ScriptedCaptcha() {
    // Destroying a thread that is still joinable would terminate the test program.
    wait_idle();
}

void ScriptedCaptcha::play(Script script) {
    std::lock_guard lock(shared_->mutex);
    shared_->script = std::move(script);
}

tovrin_core::runtime::Task<std::expected<std::shared_ptr<Window>, std::string>>
ScriptedCaptcha::open(WindowSpec spec) {
    Script script;
    {
        std::lock_guard lock(shared_->mutex);
        // Recorded before the error check, so refused windows appear in opened() too.
        shared_->opened.push_back(spec);
        // The copy fixes this window's script; a later play() changes only windows opened after
        // it.
        script = shared_->script;
    }
    if (script.open_error) {
        co_return std::unexpected(*script.open_error);
    }
    auto window = std::make_shared<ScriptedWindow>(std::move(spec), shared_);
    std::lock_guard lock(players_mutex_);
    // The captured pointer keeps the window alive until its script has ended, even if the launcher
    // drops it.
    players_.emplace_back([window, script, shared = shared_] {
        for (const auto& url : script.navigations) {
            const bool allowed = window->navigate(url);
            std::lock_guard lock(shared->mutex);
            shared->decisions.push_back(allowed);
        }
        if (script.player_closes) {
            (void)window->destroy();
        }
    });
    co_return window;
}

void ScriptedCaptcha::wait_idle() {
    std::vector<std::thread> players;
    {
        std::lock_guard lock(players_mutex_);
        // Taken out under the lock but joined without it, so open() is not blocked meanwhile; a
        // player added after this point is not waited for.
        players = std::move(players_);
        players_.clear();
    }
    for (auto& player : players) {
        if (player.joinable()) {
            player.join();
        }
    }
}

std::vector<WindowSpec> ScriptedCaptcha::opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
}

std::vector<bool> ScriptedCaptcha::decisions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->decisions;
}

std::size_t ScriptedCaptcha::closes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closes;
}

std::size_t ScriptedCaptcha::closes_of_gone_windows() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closes_of_gone;
}

} // namespace tovrin_test
