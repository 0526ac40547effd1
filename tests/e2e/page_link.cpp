/*
 * Drives the launcher's page from the test process over a Unix socket: a script goes out as a JSON
 * string on one line, and one line comes back. The constructor listens, accept() takes the
 * connection, and run() does each exchange, leaving bytes past the newline in pending_ for the
 * next one. Waiting, clicking and typing are built on run(), as conditions asked again until they
 * answer true.
 */
#include "tests/e2e/page_link.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovrin_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long one script may take to answer: only a launcher that is gone or stuck runs into it.
constexpr std::chrono::minutes kAnswerLimit{2};
// The pause between two looks at the page while waiting.
constexpr std::chrono::milliseconds kPollPause{200};

// Positive when there is something to read or the peer has hung up, 0 when `end` is reached,
// negative on error. The clamp matters: poll takes a negative timeout as waiting without limit.
int wait_readable(int fd, Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
}

} // namespace

PageLink::PageLink(const std::filesystem::path& socket_path) : path_(socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
        ADD_FAILURE() << "cannot listen on " << path_;
    }
}

PageLink::~PageLink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    // Closing a bound socket leaves its file behind, and the error_code overload keeps the
    // destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool PageLink::accept(const std::function<bool()>& alive, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && alive()) {
        // Waits in slices so that alive() is asked again about every half second: a limit of 1200
        // ms gives waits of about 500, 500 and 200 ms.
        if (wait_readable(listener_, std::min(end, Clock::now() + std::chrono::milliseconds(500))) > 0) {
            fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            return fd_ >= 0;
        }
    }
    return false;
}

std::string PageLink::run(const std::string& body) {
    if (fd_ < 0) {
        return "no answer";
    }
    // dump() escapes line breaks inside the body, so the newline added here is the only one sent.
    const std::string line = nlohmann::json(body).dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        return "no answer";
    }
    const auto end = Clock::now() + kAnswerLimit;
    for (;;) {
        if (const auto at = pending_.find('\n'); at != std::string::npos) {
            std::string answer = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            return answer;
        }
        char buffer[65536];
        if (wait_readable(fd_, end) <= 0) {
            return "no answer";
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return "no answer";
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string PageLink::page_text() {
    // Answers such as `no answer` or `throw: ...` are not JSON; parsing without exceptions turns
    // them into a value that is no string.
    const auto text = nlohmann::json::parse(run("return document.body.innerText"), nullptr, false);
    return text.is_string() ? text.get<std::string>() : std::string("(no page text)");
}

bool PageLink::wait_for(const std::string& what, const std::string& condition,
                        std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::string last;
    while (Clock::now() < end) {
        // `!!` makes the answer exactly true or false. A condition that throws answers `throw:
        // ...` and is tried again.
        last = run("return !!(" + condition + ")");
        if (last == "true") {
            return true;
        }
        if (last == "no answer") {
            break;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    ADD_FAILURE() << "the page never showed " << what << " (last answer: " << last << "); it shows:\n"
                  << page_text();
    return false;
}

// The condition itself does the work: it answers true only in the round that schedules the click,
// which ends the waiting, so one call clicks once.
bool PageLink::click(const std::string& what, const std::string& find) {
    return wait_for(what + " to click", "(() => { const el = " + find +
                                            "; if (!el || el.disabled) return false; "
                                            "setTimeout(() => el.click(), 0); return true; })()");
}

bool PageLink::type(const std::string& what, const std::string& find, const std::string& text) {
    return wait_for(what + " to type into",
                    "(() => { const el = " + find +
                        "; if (!el) return false; el.focus(); el.value = " + nlohmann::json(text).dump() +
                        "; el.dispatchEvent(new Event('input', { bubbles: true })); return true; })()");
}

std::string element(const std::string& selector, const std::string& text) {
    // JSON quoting makes both strings valid script literals. With no match `find` gives undefined,
    // which click() and type() treat as not there yet.
    return "[...document.querySelectorAll(" + nlohmann::json(selector).dump() +
           ")].find((e) => e.getClientRects().length > 0 && (" + nlohmann::json(text).dump() +
           " === '' || e.textContent.replace(/\\s+/g, ' ').trim() === " + nlohmann::json(text).dump() + "))";
}

} // namespace tovrin_test
