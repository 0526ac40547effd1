#include "net/http/client.hpp"

#include "core/dev_network/dev_network.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace tovrin_net::http {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string trim_ows(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void curl_global() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string text(out);
        curl_free(out);
        return text;
    }
};

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME; // the scheme is checked by us, with a clear text

std::expected<Url, std::string> url_from_handle(const UrlHandle& u) {
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected(std::string("URL scheme is not http or https"));
    }
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::unexpected(std::string("URL has no host"));
    }
    auto text = u.get(CURLUPART_URL);
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!text || !port) {
        return std::unexpected(std::string("URL cannot be read back"));
    }
    return Url::parse(*text);
}

} // namespace

// --------------------------------------------------------------------------------------------------- Url

std::expected<Url, std::string> Url::parse(std::string_view text) {
    curl_global();
    UrlHandle u;
    const std::string owned(text);
    if (owned.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos) {
        return std::unexpected(std::string("URL holds a blank or a control character"));
    }
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kUrlFlags); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    Url url;
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected(std::string("URL scheme is not http or https"));
    }
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::unexpected(std::string("URL has no host"));
    }
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto full = u.get(CURLUPART_URL);
    if (!port || !full) {
        return std::unexpected(std::string("URL cannot be read back"));
    }
    url.scheme_ = *scheme;
    url.host_ = *host;
    for (char& c : url.host_) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (url.host_ != *host) {
        // Host names compare ignoring case; the normal form is lower case.
        curl_url_set(u.h, CURLUPART_HOST, url.host_.c_str(), 0);
        full = u.get(CURLUPART_URL);
        if (!full) {
            return std::unexpected(std::string("URL cannot be read back"));
        }
    }
    url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
    url.path_ = u.get(CURLUPART_PATH).value_or("/");
    url.query_ = u.get(CURLUPART_QUERY).value_or("");
    url.text_ = *full;
    return url;
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
    curl_global();
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, text_.c_str(), kUrlFlags) != CURLUE_OK) {
        return std::unexpected(std::string("base URL cannot be read"));
    }
    const std::string owned(reference);
    if (owned.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos) {
        return std::unexpected(std::string("URL holds a blank or a control character"));
    }
    // curl resolves a relative reference against the URL it holds, as it does for a redirect.
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kUrlFlags); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    return url_from_handle(u);
}

// ------------------------------------------------------------------------------------------ RequestBuilder

RequestBuilder::RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method,
                               std::string_view url)
    : client_(std::move(client)) {
    request_.method = std::string(method);
    if (request_.method.empty() ||
        !std::all_of(request_.method.begin(), request_.method.end(), is_token_char)) {
        error_ = RequestError{"builder error", {"invalid HTTP method"}};
        return;
    }
    auto parsed = Url::parse(url);
    if (!parsed) {
        error_ = RequestError{"builder error", {"invalid URL: " + parsed.error()}};
        return;
    }
    request_.url = parsed->str();
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    if (error_) {
        return *this;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        error_ = RequestError{"builder error", {"invalid HTTP header name"}};
        return *this;
    }
    // A line break would let the value start a header (or a request) of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        error_ = RequestError{"builder error", {"invalid HTTP header value: it holds CR, LF or NUL"}};
        return *this;
    }
    request_.headers.emplace_back(std::string(name), std::string(value));
    return *this;
}

RequestBuilder& RequestBuilder::form(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto encode = [](std::string_view text, std::string& out) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
    };
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body.push_back('&');
        }
        encode(name, body);
        body.push_back('=');
        encode(value, body);
    }
    header("Content-Type", "application/x-www-form-urlencoded");
    return this->body(std::move(body));
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    request_.stream.reset();
    request_.body = std::move(bytes);
    return *this;
}

RequestBuilder& RequestBuilder::body_stream(BodyStream stream) {
    request_.body.reset();
    request_.stream = std::make_shared<BodyStream>(std::move(stream));
    return *this;
}

std::optional<RequestBuilder> RequestBuilder::try_clone() const {
    if (request_.stream) {
        return std::nullopt;
    }
    return *this;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

bool CollectSink::on_head(const ResponseHead& head) {
    if (head.content_length) {
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*head.content_length, cap_)));
    }
    return true;
}

bool CollectSink::on_chunk(std::string_view bytes) {
    if (body_.size() + bytes.size() > cap_) {
        over_cap_ = true;
        return false;
    }
    body_.append(bytes);
    return true;
}

// --------------------------------------------------------------------------------------------- builder

ClientBuilder& ClientBuilder::user_agent(std::string value) {
    settings_.user_agent = std::move(value);
    return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds value) {
    settings_.connect_timeout = value;
    return *this;
}
ClientBuilder& ClientBuilder::read_timeout(std::chrono::milliseconds value) {
    settings_.read_timeout = value;
    return *this;
}
ClientBuilder& ClientBuilder::max_idle_connections(std::size_t value) {
    settings_.max_idle_connections = value;
    return *this;
}
ClientBuilder& ClientBuilder::idle_lifetime(std::chrono::seconds value) {
    settings_.idle_lifetime = value;
    return *this;
}
ClientBuilder& ClientBuilder::max_redirects(long value) {
    settings_.max_redirects = value;
    return *this;
}
ClientBuilder& ClientBuilder::cookie_store(bool value) {
    settings_.cookie_store = value;
    return *this;
}
ClientBuilder& ClientBuilder::http2_stream_window(std::uint32_t value) {
    settings_.http2_stream_window = value;
    return *this;
}
ClientBuilder& ClientBuilder::http2_connection_window(std::uint32_t value) {
    settings_.http2_connection_window = value;
    return *this;
}

// ------------------------------------------------------------------------------------------ client core

namespace detail {

namespace {

// The extra trusted CA as a PEM blob, read once per file. With curl's CA folder in place the system roots
// stay trusted through it; without one, the system bundle is put in front of the extra CA.
std::expected<const std::string*, std::string> extra_ca_blob(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<std::string>> blobs; // never freed: curl keeps
                                                                                // pointers to them
    std::lock_guard lock(mutex);
    if (auto it = blobs.find(file); it != blobs.end()) {
        return it->second.get();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot read the extra CA file " + file.string());
    }
    std::stringstream extra;
    extra << in.rdbuf();
    std::string blob;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->capath == nullptr && info->cainfo != nullptr) {
        std::ifstream system(info->cainfo, std::ios::binary);
        std::stringstream roots;
        roots << system.rdbuf();
        blob = roots.str() + "\n";
    }
    blob += extra.str();
    auto [it, _] = blobs.emplace(file, std::make_unique<std::string>(std::move(blob)));
    return it->second.get();
}

} // namespace

struct TransferState;

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(Executor ex, ClientSettings settings)
        : strand_(asio::make_strand(ex)), timer_(strand_), settings_(std::move(settings)) {}

    ~ClientCore() {
        for (auto& [fd, watch] : sockets_) {
            watch->forget();
        }
        sockets_.clear();
        if (multi_ != nullptr) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
            curl_multi_cleanup(multi_);
        }
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
        }
        curl_slist_free_all(connect_to_);
    }

    std::optional<RequestError> init() {
        curl_global();
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            return RequestError{"client build error", {"curl cannot create a transfer group"}};
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_callback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::timer_callback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (settings_.max_idle_connections) {
            curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                              static_cast<long>(std::max<std::size_t>(*settings_.max_idle_connections, 1)));
        }
        if (settings_.cookie_store) {
            share_ = curl_share_init();
            if (share_ == nullptr) {
                return RequestError{"client build error", {"curl cannot create a cookie store"}};
            }
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientCore::share_lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientCore::share_unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
        const auto& net = tovrin_core::dev_network::network_config();
        for (const auto& entry : net.connect_to) {
            connect_to_ = curl_slist_append(connect_to_, entry.c_str());
        }
        if (net.ca_file) {
            auto blob = extra_ca_blob(*net.ca_file);
            if (!blob) {
                return RequestError{"client build error", {blob.error()}};
            }
            ca_blob_ = *blob;
        }
        return std::nullopt;
    }

    const ClientSettings& settings() const { return settings_; }
    asio::strand<Executor>& strand() { return strand_; }
    std::size_t active() const { return active_.load(); }

    // All of these run on the strand.
    void add(const std::shared_ptr<TransferState>& transfer);
    void remove(TransferState& transfer);
    CURL* make_easy(TransferState& transfer);

  private:
    struct SocketWatch {
        SocketWatch(asio::strand<Executor>& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {
            std::error_code ec;
            descriptor.assign(fd, ec);
            gone = static_cast<bool>(ec); // cannot be watched: the transfer ends by its time-outs
        }
        ~SocketWatch() { forget(); }
        // Lets go of the descriptor without closing it: the socket is curl's.
        void forget() {
            if (descriptor.is_open()) {
                gone = true;
                std::error_code ignored;
                descriptor.cancel(ignored);
                (void)descriptor.release();
            }
        }
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int what = 0;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
    static void share_lock(CURL*, curl_lock_data, curl_lock_access, void* userp) {
        static_cast<ClientCore*>(userp)->share_mutex_.lock();
    }
    static void share_unlock(CURL*, curl_lock_data, void* userp) {
        static_cast<ClientCore*>(userp)->share_mutex_.unlock();
    }

    void arm(const std::shared_ptr<SocketWatch>& watch);
    void on_ready(const std::shared_ptr<SocketWatch>& watch, int direction);
    void on_timeout();
    void drain_done();

    asio::strand<Executor> strand_;
    asio::steady_timer timer_;
    ClientSettings settings_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    const std::string* ca_blob_ = nullptr;
    std::recursive_mutex share_mutex_; // curl may take the share lock inside itself
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers_;
    std::atomic<std::size_t> active_{0};
    bool timer_posted_ = false;
};

// One request from start to end. Lives on the client's strand once started.
struct TransferState : std::enable_shared_from_this<TransferState> {
    using Completion = std::move_only_function<void(std::error_code, std::expected<Transfer, RequestError>)>;

    TransferState(std::shared_ptr<ClientCore> core, Request request, BodySink& sink)
        : core(std::move(core)), request(std::move(request)), sink(&sink), watchdog(this->core->strand()) {}
    ~TransferState() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* userp);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* userp);
    static std::size_t read_callback(char* data, std::size_t size, std::size_t count, void* userp);

    bool deliver_head();
    void start_watchdog();
    void finish(std::error_code ec, std::expected<Transfer, RequestError> result);

    std::shared_ptr<ClientCore> core;
    Request request;
    BodySink* sink;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Headers headers; // of the answer being read
    bool head_delivered = false;
    bool stopped = false;
    ResponseHead head;
    std::string stream_piece; // the streamed body's piece being sent
    std::size_t stream_offset = 0;
    bool stream_done = false;

    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    asio::steady_timer watchdog;
    bool timed_out = false;

    Completion completion;
    bool finished = false;
};

// -------------------------------------------------------------------------------------- curl callbacks

int ClientCore::socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ClientCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
        // Called before curl closes the socket: let go of it while the descriptor is still valid.
        if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
            it->second->forget();
            self->sockets_.erase(it);
        }
        return 0;
    }
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) {
        auto watch = std::make_shared<SocketWatch>(self->strand_, fd);
        it = self->sockets_.emplace(fd, std::move(watch)).first;
    }
    it->second->what = what;
    self->arm(it->second);
    return 0;
}

void ClientCore::arm(const std::shared_ptr<SocketWatch>& watch) {
    if (watch->gone) {
        return;
    }
    std::weak_ptr<ClientCore> weak = shared_from_this();
    // One wait per direction curl asked for, each re-armed by curl's next socket callback.
    const auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int direction) {
        pending = true;
        watch->descriptor.async_wait(type, [weak, watch, &pending, direction](std::error_code ec) {
            pending = false;
            auto self = weak.lock();
            if (!self || ec || watch->gone) {
                return;
            }
            self->on_ready(watch, direction);
        });
    };
    if ((watch->what & CURL_POLL_IN) != 0 && !watch->reading) {
        wait(watch->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watch->what & CURL_POLL_OUT) != 0 && !watch->writing) {
        wait(watch->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
}

void ClientCore::on_ready(const std::shared_ptr<SocketWatch>& watch, int direction) {
    if ((watch->what & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) {
        return; // curl no longer waits for this direction
    }
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, watch->fd, direction, &running);
    drain_done();
    if (!watch->gone) {
        arm(watch);
    }
}

int ClientCore::timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ClientCore*>(userp);
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    std::weak_ptr<ClientCore> weak = self->shared_from_this();
    // Even a zero time-out goes through the timer: curl must not be re-entered from its own callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak](std::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->on_timeout();
        }
    });
    return 0;
}

void ClientCore::on_timeout() {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_done();
}

void ClientCore::drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        auto it = transfers_.find(msg->easy_handle);
        if (it == transfers_.end()) {
            continue;
        }
        auto transfer = it->second;
        const CURLcode code = msg->data.result;
        remove(*transfer);
        if (transfer->timed_out) {
            continue; // already finished by the watchdog
        }
        if (transfer->stopped) {
            transfer->finish({}, Transfer{transfer->head, true});
        } else if (code == CURLE_OK) {
            if (!transfer->head_delivered && !transfer->deliver_head()) {
                transfer->finish({}, Transfer{transfer->head, true});
            } else {
                transfer->finish({}, Transfer{transfer->head, false});
            }
        } else {
            RequestError error{curl_easy_strerror(code), {}};
            if (transfer->error_buffer[0] != '\0') {
                error.causes.emplace_back(transfer->error_buffer);
            }
            transfer->finish({}, std::unexpected(std::move(error)));
        }
    }
}

void ClientCore::add(const std::shared_ptr<TransferState>& transfer) {
    transfers_.emplace(transfer->easy, transfer);
    active_.fetch_add(1);
    transfer->start_watchdog();
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
        remove(*transfer);
        transfer->finish({}, std::unexpected(RequestError{"error sending request",
                                                          {"curl refused to start the transfer"}}));
    }
}

void ClientCore::remove(TransferState& transfer) {
    auto it = transfers_.find(transfer.easy);
    if (it == transfers_.end()) {
        return;
    }
    auto keep = it->second;
    curl_multi_remove_handle(multi_, transfer.easy);
    transfers_.erase(it);
    active_.fetch_sub(1);
    transfer.watchdog.cancel();
}

CURL* ClientCore::make_easy(TransferState& t) {
    CURL* easy = curl_easy_init();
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
    return easy;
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
        t->headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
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

void TransferState::start_watchdog() {
    const auto limit = core->settings().read_timeout;
    const auto due = last_activity + limit;
    watchdog.expires_at(due);
    std::weak_ptr<TransferState> weak = shared_from_this();
    watchdog.async_wait([weak, limit](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->finished) {
            return;
        }
        if (std::chrono::steady_clock::now() - self->last_activity < limit) {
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

} // namespace detail

// ------------------------------------------------------------------------------------------- HttpClient

std::expected<std::shared_ptr<HttpClient>, RequestError> ClientBuilder::build(Executor ex) const {
    auto core = std::make_shared<detail::ClientCore>(std::move(ex), settings_);
    if (auto error = core->init()) {
        return std::unexpected(std::move(*error));
    }
    return std::make_shared<HttpClient>(std::move(core));
}

HttpClient::HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

RequestBuilder HttpClient::get(std::string_view url) const {
    return request("GET", url);
}
RequestBuilder HttpClient::post(std::string_view url) const {
    return request("POST", url);
}
RequestBuilder HttpClient::request(std::string_view method, std::string_view url) const {
    return RequestBuilder(shared_from_this(), method, url);
}

const ClientSettings& HttpClient::settings() const {
    return core_->settings();
}

std::size_t HttpClient::active_transfers() const {
    return core_->active();
}

namespace {

using Outcome = std::expected<Transfer, RequestError>;

// Hands the result to the awaiting task on its own executor, never inline on the client's strand.
template <class Handler> auto completion_for(Handler handler) {
    return [h = std::move(handler)](std::error_code ec, Outcome outcome) mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ec, outcome = std::move(outcome)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(h)(ec, std::move(outcome));
        });
    };
}

} // namespace

Task<std::expected<Transfer, RequestError>> HttpClient::perform(RequestBuilder request,
                                                                BodySink& sink) const {
    co_await tovrin_core::runtime::check_abort();
    if (request.error()) {
        co_return std::unexpected(*request.error());
    }
    auto transfer = std::make_shared<detail::TransferState>(core_, request.request(), sink);
    if (core_->make_easy(*transfer) == nullptr) {
        co_return std::unexpected(RequestError{"error sending request", {"curl cannot create a transfer"}});
    }
    // Named first: see the note on g++ 12 in core/runtime.hpp.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Outcome)>(
        [transfer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<detail::TransferState> weak = transfer;
                slot.assign([weak](asio::cancellation_type) {
                    auto t = weak.lock();
                    if (!t) {
                        return;
                    }
                    asio::dispatch(t->core->strand(), [t] {
                        if (t->finished) {
                            return;
                        }
                        t->core->remove(*t);
                        t->finish(asio::error::operation_aborted,
                                  std::unexpected(RequestError{"aborted", {}}));
                    });
                });
            }
            transfer->completion = completion_for(std::move(handler));
            asio::dispatch(transfer->core->strand(), [transfer] { transfer->core->add(transfer); });
        },
        asio::use_awaitable);
    auto outcome = co_await std::move(op);
    co_return outcome;
}

} // namespace tovrin_net::http
