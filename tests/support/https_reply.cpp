// The scripted answers and recorded requests of the local test server (declared in https_server.hpp).
#include "tests/support/https_server.hpp"

#include "core/text/text.hpp"

namespace tovrin_test {

using tovrin_core::text::equal_ignoring_ascii_case;

// ------------------------------------------------------------------------------------------------ Reply

Reply Reply::text(std::string body, std::string content_type) {
    Reply r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}
// Goes through text(), so the body gets a Content-Type header like any other, here
// application/octet-stream.
Reply Reply::bytes(std::string body) {
    return text(std::move(body), "application/octet-stream");
}
Reply Reply::with_status(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}
// Appends without looking for an earlier header of that name, so calling it twice sends both
// lines; set_cookie() relies on this to send several cookies.
Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
Reply& Reply::set_cookie(std::string cookie) {
    return header("Set-Cookie", std::move(cookie));
}
Reply& Reply::delayed(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}
// If stall() is set on the same reply, the cut wins: write_reply() takes cut_after first and
// closes the connection before it looks at stall_after.
Reply& Reply::cut(std::size_t after_bytes) {
    cut_after = after_bytes;
    return *this;
}
Reply& Reply::stall(std::size_t after_bytes) {
    stall_after = after_bytes;
    return *this;
}
Reply& Reply::hanging() {
    hang = true;
    return *this;
}
Reply& Reply::dropped() {
    drop = true;
    return *this;
}
Reply& Reply::trickled(std::size_t piece, std::chrono::milliseconds pause) {
    trickle_piece = piece;
    trickle_pause = pause;
    return *this;
}
Reply& Reply::as_chunked() {
    chunked = true;
    return *this;
}
// A size of 0 leaves `body` in use; with a larger one write_reply() ignores `body` and hands over
// to write_filler().
Reply& Reply::filled(std::size_t size) {
    filler = size;
    return *this;
}
Reply& Reply::closing() {
    close = true;
    return *this;
}

// Returns a copy of the first match. nullopt means the header was absent, while a header sent
// without a value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equal_ignoring_ascii_case(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// Counts each occurrence, so a test can tell a header sent twice from one sent once, which
// header() cannot show.
std::size_t RecordedRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [h, v] : headers) {
        n += equal_ignoring_ascii_case(h, name) ? 1 : 0;
    }
    return n;
}

} // namespace tovrin_test
