// One transfer on the curl driver: the easy handle built from a request, and curl's callbacks for the
// answer's head and body, the streamed request body and the read time-out.
#include "net/http/curl_driver.hpp"

#include "core/text/text.hpp"

#include <algorithm>
#include <cstring>

namespace tovrin_net::http::detail {

CURL* ClientCore::make_easy(TransferState& t) {
    CURL* easy = nullptr;
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_easy_.empty()) {
            easy = idle_easy_.back();
            idle_easy_.pop_back();
        }
    }
    if (easy == nullptr) {
        easy = curl_easy_init();
    }
    if (easy == nullptr) {
        return nullptr;
    }
    t.easy = easy;
    const auto& s = settings_;
    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.max_redirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_lifetime.count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!t.request.may_be_resent()) {
        // curl sends a request again, unasked, when a reused connection dies before any answer byte. A
        // login post must reach the server once: on a connection of its own there is nothing to resend.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    // Larger reads mean fewer wake-ups per file: with curl's default of 16 KiB the local benchmark
    // fetched about a fifth slower.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    if (!s.user_agent.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
    }
    if (connect_to_ != nullptr) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
    }
    if (ca_blob_ != nullptr) {
        curl_blob blob{const_cast<char*>(ca_blob_->data()), ca_blob_->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (share_ != nullptr) {
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine on, nothing read from disk
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    }
    for (const auto& [name, value] : t.request.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (t.request.stream) {
        // A streamed body goes out chunked.
        t.header_list = curl_slist_append(t.header_list, "Transfer-Encoding: chunked");
    }
    if (t.request.body || t.request.stream) {
        // The body follows the head at once: waiting for a "100 Continue" that many servers never send
        // would cost a second per request.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
    }
    if (t.header_list != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
    }
    const std::string& method = t.request.method;
    const bool has_body = t.request.body.has_value() || t.request.stream != nullptr;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        if (t.request.body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t.request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request.body->data());
        } else {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &TransferState::read_callback);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        }
        if (method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferState::header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferState::write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferState::prereq_callback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    return easy;
}

void ClientCore::give_back_easy(CURL* easy) {
    // A reset handle would keep the list of cookie files a cookie engine was given, so a client with
    // cookies lets its handles go; the content clients, which fetch many files, keep theirs.
    if (share_ != nullptr) {
        curl_easy_cleanup(easy);
        return;
    }
    // Every option goes back to its default; the handle keeps only its allocations.
    curl_easy_reset(easy);
    {
        std::lock_guard lock(idle_mutex_);
        // As many as can run at once; more would only have been needed by a burst that is over.
        const std::size_t keep = std::max<std::size_t>(settings_.max_host_connections.value_or(8), 8);
        if (idle_easy_.size() < keep) {
            idle_easy_.push_back(easy);
            return;
        }
    }
    curl_easy_cleanup(easy);
}

// ---------------------------------------------------------------------------------------- transfers

std::size_t TransferState::header_callback(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<TransferState*>(userp);
    const std::string_view line(data, size * count);
    t->last_activity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
        t->headers.clear(); // a new answer: a redirect, or a 1xx before the final one
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(tovrin_core::text::trim_ascii(
                                                                        line.substr(colon + 1), " \t\r\n")));
    }
    return line.size();
}

bool TransferState::deliver_head() {
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<std::uint16_t>(status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : request.url;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) {
        head.content_length = static_cast<std::uint64_t>(length);
    }
    head.headers = std::move(headers);
    headers.clear();
    if (!sink->on_head(head)) {
        stopped = true;
        return false;
    }
    return true;
}

std::size_t TransferState::write_callback(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<TransferState*>(userp);
    const std::size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    if (t->stopped) {
        return 0;
    }
    if (!t->head_delivered && !t->deliver_head()) {
        return 0;
    }
    if (n > 0 && t->sink->holds_back()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (n > 0 && !t->sink->on_chunk(std::string_view(data, n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

std::size_t TransferState::read_callback(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<TransferState*>(userp);
    const std::size_t room = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    while (t->stream_offset >= t->stream_piece.size() && !t->stream_done) {
        t->stream_piece = (*t->request.stream)();
        t->stream_offset = 0;
        if (t->stream_piece.empty()) {
            t->stream_done = true;
        }
    }
    if (t->stream_done) {
        return 0;
    }
    const std::size_t n = std::min(room, t->stream_piece.size() - t->stream_offset);
    std::memcpy(data, t->stream_piece.data() + t->stream_offset, n);
    t->stream_offset += n;
    return n;
}

int TransferState::prereq_callback(void* userp, char*, char*, int, int) {
    auto* t = static_cast<TransferState*>(userp);
    t->connected = true;
    t->last_activity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

void TransferState::start_watchdog() {
    const auto limit = core->settings().read_timeout;
    const auto due = (connected ? last_activity : std::chrono::steady_clock::now()) + limit;
    watchdog.expires_at(due);
    std::weak_ptr<TransferState> weak = shared_from_this();
    watchdog.async_wait([weak, limit](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->finished) {
            return;
        }
        if (!self->connected || self->paused ||
            std::chrono::steady_clock::now() - self->last_activity < limit) {
            self->start_watchdog(); // data came meanwhile: wait for the rest of the new period
            return;
        }
        self->timed_out = true;
        self->core->remove(*self);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        self->finish({}, std::unexpected(RequestError{
                             "operation timed out", {"no data received for " + std::to_string(ms) + " ms"}}));
    });
}

void TransferState::resume() {
    if (finished || !paused || easy == nullptr) {
        return;
    }
    paused = false;
    last_activity = std::chrono::steady_clock::now();
    // curl hands over the held piece at once or from its next timer call, which it asks for here.
    curl_easy_pause(easy, CURLPAUSE_CONT);
}

void TransferState::finish(std::error_code ec, std::expected<Transfer, RequestError> result) {
    if (finished) {
        return;
    }
    finished = true;
    auto done = std::move(completion);
    completion = nullptr;
    if (done) {
        done(ec, std::move(result));
    }
}

} // namespace tovrin_net::http::detail
