/*
 * Plays a small website with accounts and sessions, all kept in one State. A request enters
 * through State::answer, which locks the mutex once and lets answer_page choose the page; a
 * successful login stores a session, and later requests are matched to it by their cookie. The
 * FakePortal methods that change or read the State take the same mutex, so a test may alter pages
 * between requests. State's own methods rely on the lock held by answer and must not take it
 * again.
 */
#include "tests/support/fake_portal.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/text/text.hpp"
#include "tests/support/source_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace tovrin_test {

namespace {

constexpr std::string_view kCookie = "portal_session";

// The first field of that name wins. An absent field gives none, which differs from a field sent
// empty.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// For "a=1; portal_session=s2" the first round drops "a=1", the second strips the space before the
// name and returns "s2".
std::optional<std::string> session_cookie(const RecordedRequest& request) {
    const auto header = request.header("Cookie");
    if (!header) {
        return std::nullopt;
    }
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        // The "=" belongs to the comparison, so a cookie whose name merely begins with this one is
        // passed over.
        if (pair.starts_with(std::string(kCookie) + "=")) {
            return std::string(pair.substr(kCookie.size() + 1));
        }
        // After the last pair `end` is npos, and npos + 1 wraps to 0: nothing would be removed and
        // the loop would not end. Hence the separate case.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return std::nullopt;
}

Reply html(std::string body) {
    return Reply::text(std::move(body), "text/html; charset=utf-8");
}

} // namespace

std::string portal_fixture(const std::string& name) {
    const auto dir = source_dir() / "tests/fixtures/portal";
    std::ifstream in(dir / name, std::ios::binary);
    // A missing fixture fails the test but does not stop it; the caller goes on with an empty
    // page.
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The link in a row carries the host as "?world=", which State::welcome reads back when the link
// is followed. Host and name go in unescaped, so they must be plain text that is valid in HTML.
std::string welcome_page_with(const std::vector<FakeWorld>& worlds) {
    std::string rows;
    for (const auto& w : worlds) {
        rows += "<tr class=\"server-row" + std::string(w.active ? " active" : "") + "\" data-url=\"https://" +
                w.host + "/en/launcher/welcome?world=" + w.host + "\"><td class=\"server\">" + w.name +
                "</td><td class=\"location\">Europe</td><td class=\"visited yes\"></td></tr>\n";
    }
    return "<!DOCTYPE html><html><head><script>var SemTmUid = \"48151623\";</script></head><body>\n"
           "<table id=\"server-list\">\n" +
           rows + "</table></body></html>\n";
}

// The command line becomes a script string, so quotes and backslashes get a backslash: -a "b"
// turns into -a \"b\". Other characters pass unchanged; a line break would end the string early.
std::string play_page_with(std::string_view command_line) {
    std::string quoted;
    for (const char c : command_line) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return "<!DOCTYPE html><html><head><script>\n  nebula3.launch(\"" + quoted +
           "\");\n</script></head><body><p>Starting the game</p></body></html>\n";
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value: "a=1&b&c=x%3Dy" gives a
// with "1", b with an empty value and c with "x=y".
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        const auto end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        const auto eq = pair.find('=');
        // Without "=", substr(eq + 1) would start at 0 and return the name as the value, so that
        // case gets an empty string.
        fields.emplace_back(tovrin_core::text::form_decode(pair.substr(0, eq)),
                            eq == std::string_view::npos
                                ? std::string()
                                : tovrin_core::text::form_decode(pair.substr(eq + 1)));
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    }
    return fields;
}

// Owned jointly by FakePortal and the server's handler, so the handler needs no pointer to the
// FakePortal itself.
struct FakePortal::State {
    mutable std::mutex mutex;
    std::map<std::string, std::string> accounts;
    std::string launcher_page = portal_fixture("launcher.html");
    std::string user_field = "login";
    std::string password_field = "pw";
    std::optional<std::string> captcha_token;
    std::optional<std::string> captcha_message;
    std::string landing = "https://www.drakensang.com/en/launcher/welcome";
    std::string refusal_page = portal_fixture("login_refused.html");
    std::string welcome_page = portal_fixture("welcome.html");
    std::string play_page = portal_fixture("play.html");
    std::map<std::string, std::string> sessions; // cookie value -> user
    // None serves the fixed welcome_page. A list, even an empty one, takes its place and the page
    // is built from it.
    std::optional<std::vector<FakeWorld>> worlds;
    std::vector<std::string> selected;
    // Keyed by the path after the language code, such as "launcher/start"; the bool passed on
    // tells whether the request is signed in.
    std::map<std::string, std::function<Reply(const RecordedRequest&, bool)>> scripted;
    int next_session = 1;
    std::vector<RecordedRequest> login_posts;
    std::string page_host; // replaces www.drakensang.com in the pages' addresses when set

    // The captcha form as the answer to a post, with the message as its error when there is one.
    [[nodiscard]] std::string captcha_page() const {
        std::string page = portal_fixture("launcher_captcha.html");
        if (captcha_message) {
            // The fixture must contain a form: with none found, insert would throw for a position
            // past the end.
            const auto form = page.find("<form");
            page.insert(form, "<div class=\"bgcdw_errors_flash\">" + *captcha_message + "</div>\n");
        }
        return page;
    }

    // The cookie must also name a stored session, so logging out on the server counts even if the
    // client keeps sending its old cookie.
    [[nodiscard]] bool signed_in(const RecordedRequest& request) const {
        const auto cookie = session_cookie(request);
        return cookie && sessions.contains(*cookie);
    }

    Reply login(const RecordedRequest& request) {
        // Recorded ahead of the checks, so refused attempts and those without a valid captcha are
        // listed too.
        login_posts.push_back(request);
        const auto fields = form_fields(request.body);
        // A missing response field compares unequal to the token, so it is treated like a wrong
        // one.
        if (captcha_token && field(fields, "h-captcha-response") != captcha_token) {
            // From here on plain visits get the captcha form too, but without the message, which
            // captcha_page adds only to this answer.
            launcher_page = portal_fixture("launcher_captcha.html");
            return html(captcha_page());
        }
        const auto user = field(fields, user_field);
        const auto password = field(fields, password_field);
        const auto account = user ? accounts.find(*user) : accounts.end();
        // A missing user field and an unknown user both end up as end(), and a missing password
        // equals no stored one, so all of them get the same refusal page.
        if (account == accounts.end() || password != account->second) {
            return html(refusal_page);
        }
        // The counter only goes up ("s1", "s2", ...), so the cookie of an ended session does not
        // become valid again through a later login.
        const std::string cookie = "s" + std::to_string(next_session++);
        sessions[cookie] = *user;
        // Read at each login, so it follows the network configuration in force. A cookie with a
        // Domain is also sent to hosts below it, which lets them share the session.
        const std::string domain = tovrin_core::dev_network::network_config().game_domain;
        return Reply::redirect(302, landing)
            .set_cookie(std::string(kCookie) + "=" + cookie + "; Domain=" + domain +
                        "; Path=/; Secure; HttpOnly");
    }

    // The welcome page; a world link's query first makes its world the current one.
    std::string welcome(const RecordedRequest& request) {
        if (!worlds) {
            return welcome_page;
        }
        const auto query = request.target.find("?world=");
        if (query != std::string::npos) {
            // Skips the 7 characters of "?world=". All that follows counts as the host, so this
            // must be the last parameter.
            const std::string host = request.target.substr(query + 7);
            selected.push_back(host);
            // Leaves at most the matching worlds active; a host that is not in the list makes them
            // all inactive, though it is still recorded as selected.
            for (auto& w : *worlds) {
                w.active = w.host == host;
            }
        }
        return welcome_page_with(*worlds);
    }

    Reply answer(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        Reply reply = answer_page(request);
        if (!page_host.empty()) {
            constexpr std::string_view kOwn = "https://www.drakensang.com/";
            const std::string replacement = "https://" + page_host + "/";
            // The search resumes behind the inserted text. With page_host equal to the original
            // host, starting again at the same place would find it forever.
            for (auto at = reply.body.find(kOwn); at != std::string::npos;
                 at = reply.body.find(kOwn, at + replacement.size())) {
                reply.body.replace(at, kOwn.size(), replacement);
            }
        }
        return reply;
    }

    Reply answer_page(const RecordedRequest& request) {
        // Paths are "/" + language code + "/" + page.
        const std::string& path = request.path;
        // Starting at 1 skips the leading slash: "/en/launcher/welcome" splits at 3 and leaves
        // "launcher/welcome". A path such as "/en" leaves an empty page name.
        const auto slash = path.find('/', 1);
        const std::string page = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        if (request.method == "POST" && page == "login") {
            return login(request);
        }
        // Comes before the scripted pages, so their functions see GET requests only.
        if (request.method != "GET") {
            return Reply::with_status(405);
        }
        // This page and logout are decided before the scripts are looked up, so a script under
        // either name is not reached.
        if (page == "launcher") {
            return html(launcher_page);
        }
        if (page == "logout") {
            if (const auto cookie = session_cookie(request)) {
                sessions.erase(*cookie);
            }
            return html(launcher_page);
        }
        const bool live = signed_in(request);
        // Ahead of the built-in pages below, so a script can replace the welcome, start and play
        // pages.
        if (const auto script = scripted.find(page); script != scripted.end()) {
            return script->second(request, live);
        }
        if (page == "launcher/welcome") {
            // A visitor without a session gets the launcher page in place, with no redirect; the
            // play page does the same.
            return live ? html(welcome(request)) : html(launcher_page);
        }
        if (page == "launcher/start") {
            return html("<!DOCTYPE html><html><body><p>Welcome back</p></body></html>");
        }
        if (page == "play") {
            return html(live ? play_page : launcher_page);
        }
        return Reply::with_status(404, "<html><body>not found</body></html>");
    }
};

FakePortal::FakePortal()
    : state_(std::make_shared<State>()), server_(std::make_unique<HttpsServer>()),
      network_(std::make_unique<ScopedTestNetwork>(*server_)) {
    server_->otherwise([state = state_](const RecordedRequest& request) { return state->answer(request); });
}

FakePortal::~FakePortal() {
    // The network was built from the server, so it goes first, while the server still exists.
    network_.reset();
    server_.reset();
}

// Adding a user again replaces the password; sessions already open stay valid.
void FakePortal::add_account(std::string user, std::string password) {
    std::lock_guard lock(state_->mutex);
    state_->accounts[std::move(user)] = std::move(password);
}

// login() looks up the posted values by these two names, so they must match the inputs of the
// given page.
void FakePortal::set_launcher_page(std::string html, std::string user_field, std::string password_field) {
    std::lock_guard lock(state_->mutex);
    state_->launcher_page = std::move(html);
    state_->user_field = std::move(user_field);
    state_->password_field = std::move(password_field);
}

void FakePortal::require_captcha(std::string token, bool on_launcher_page,
                                 std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->captcha_token = std::move(token);
    state_->captcha_message = std::move(message);
    // The captcha form names its fields "username" and "password".
    state_->user_field = "username";
    state_->password_field = "password";
    // Otherwise the launcher page stays as it was until a login post without the right token
    // brings up the captcha.
    if (on_launcher_page) {
        state_->launcher_page = portal_fixture("launcher_captcha.html");
    }
}

// An empty host turns the rewriting of page addresses off again.
void FakePortal::serve_as(std::string host) {
    std::lock_guard lock(state_->mutex);
    state_->page_host = std::move(host);
}

void FakePortal::land_on(std::string address) {
    std::lock_guard lock(state_->mutex);
    state_->landing = std::move(address);
}

void FakePortal::set_refusal_page(std::string html) {
    std::lock_guard lock(state_->mutex);
    state_->refusal_page = std::move(html);
}

void FakePortal::set_welcome_page(std::string html) {
    std::lock_guard lock(state_->mutex);
    state_->welcome_page = std::move(html);
}

void FakePortal::set_play_page(std::string html) {
    std::lock_guard lock(state_->mutex);
    state_->play_page = std::move(html);
}

// Takes precedence over a page given to set_welcome_page, whichever was called last.
void FakePortal::set_worlds(std::vector<FakeWorld> worlds) {
    std::lock_guard lock(state_->mutex);
    state_->worlds = std::move(worlds);
}

// The function runs on the server's side with the mutex held, so it must not call methods of this
// object that lock it; that would deadlock.
void FakePortal::on_page(std::string page, std::function<Reply(const RecordedRequest&, bool)> answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[std::move(page)] = std::move(answer);
}

std::vector<std::string> FakePortal::selected_worlds() const {
    std::lock_guard lock(state_->mutex);
    return state_->selected;
}

void FakePortal::end_sessions(std::string_view user) {
    std::lock_guard lock(state_->mutex);
    // One user may hold several sessions, one for each login, and all of them go.
    std::erase_if(state_->sessions, [&](const auto& entry) { return entry.second == user; });
}

std::vector<RecordedRequest> FakePortal::login_posts() const {
    std::lock_guard lock(state_->mutex);
    return state_->login_posts;
}

} // namespace tovrin_test
