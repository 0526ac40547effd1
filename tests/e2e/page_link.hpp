// The test's end of the page driver in tovrin-e2e-launcher (launcher_with_driver.cpp): a Unix socket the
// launcher connects to, over which the test runs script bodies in the launcher's page and reads their
// results, and on top of it the few moves a user makes: wait for something to show, click, type.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tovrin_test {

class PageLink {
  public:
    // Listens on `socket_path` (a new file).
    explicit PageLink(const std::filesystem::path& socket_path);
    ~PageLink();
    PageLink(const PageLink&) = delete;
    PageLink& operator=(const PageLink&) = delete;

    // Waits for the launcher to connect while `alive` holds, within a wide limit.
    [[nodiscard]] bool accept(const std::function<bool()>& alive, std::chrono::milliseconds limit);

    // Runs `body` as an async function in the page: its result as JSON, "undefined", "throw: " and the
    // error's text, or "no answer" when none came within a wide limit (the launcher is gone or stuck).
    [[nodiscard]] std::string run(const std::string& body);

    // Runs `condition` (an expression) until it is true, within a wide limit (a hang guard); whether it
    // became true. When it does not, the failure names `what` and shows the page's text.
    bool wait_for(const std::string& what, const std::string& condition,
                  std::chrono::milliseconds limit = std::chrono::minutes(3));
    // Waits for the element `find` (an expression) to show and clicks it. The click comes right after the
    // answer: a click that closes the window would otherwise end the page before its answer is out.
    bool click(const std::string& what, const std::string& find);
    // Waits for the field `find` to show and types `text` into it, as a user would (an input event).
    bool type(const std::string& what, const std::string& find, const std::string& text);

    // The visible text of the page, for failure messages.
    [[nodiscard]] std::string page_text();

  private:
    std::filesystem::path path_;
    int listener_ = -1;
    int fd_ = -1;
    std::string pending_;
};

// Expressions for `PageLink`: a visible element that matches the selector and whose text, with its spaces
// collapsed, is `text` (any text when empty).
[[nodiscard]] std::string element(const std::string& selector, const std::string& text = "");

} // namespace tovrin_test
