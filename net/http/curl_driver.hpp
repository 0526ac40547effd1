// The curl driver under the HTTP client (internal to module tovrin_net::http): one curl multi handle per
// client, driven on a strand of the async runtime through curl's socket and timer callbacks, so a waiting
// transfer holds no thread; and the state of one transfer from its start to its end.
#pragma once

#include "core/dev_network/dev_network.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/client.hpp"
#include "net/http/curl_global.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovrin_net::http::detail {

struct TransferState;

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(Executor ex, ClientSettings settings)
        : strand_(tovrin_core::runtime::new_strand(ex)), timer_(strand_), settings_(std::move(settings)) {}

    ~ClientCore();

    // Sets curl up with the connect-to entries and the extra CA of `network`.
    std::optional<RequestError> init(const tovrin_core::dev_network::NetworkConfig& network);

    const ClientSettings& settings() const { return settings_; }
    tovrin_core::runtime::Strand& strand() { return strand_; }
    std::size_t active() const { return active_.load(); }

    // All of these run on the strand.
    void add(const std::shared_ptr<TransferState>& transfer);
    void remove(TransferState& transfer);

    // Any thread: sets up a handle for the transfer, one an ended transfer gave back when there is one.
    CURL* make_easy(TransferState& transfer);
    // Any thread: takes back the handle of a transfer that is no longer in the transfer group.
    void give_back_easy(CURL* easy);

  private:
    struct SocketWatch {
        SocketWatch(tovrin_core::runtime::Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {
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
    void arm_timer(std::chrono::steady_clock::time_point due);
    void on_timer();
    void on_timeout();
    void drain_done();

    tovrin_core::runtime::Strand strand_;
    asio::steady_timer timer_;
    bool armed_ = false; // a wait of `timer_` is pending
    // The deadline curl asked for last; nothing once curl wants no call.
    std::optional<std::chrono::steady_clock::time_point> wanted_;
    ClientSettings settings_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    const std::string* ca_blob_ = nullptr;
    std::recursive_mutex share_mutex_; // curl may take the share lock inside itself
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers_;
    std::atomic<std::size_t> active_{0};
    // Handles of ended transfers, reset, for the next ones: a fresh handle costs its allocations, curl's
    // receive buffer among them, for every file.
    std::mutex idle_mutex_;
    std::vector<CURL*> idle_easy_;
};

// One request from start to end. Lives on the client's strand once started.
struct TransferState : std::enable_shared_from_this<TransferState> {
    using Completion = std::move_only_function<void(std::error_code, std::expected<Transfer, RequestError>)>;

    TransferState(std::shared_ptr<ClientCore> core, Request request, BodySink& sink)
        : core(std::move(core)), request(std::move(request)), sink(&sink), watchdog(this->core->strand()) {}
    ~TransferState() {
        if (easy != nullptr) {
            core->give_back_easy(easy);
        }
        curl_slist_free_all(header_list);
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* userp);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* userp);
    static std::size_t read_callback(char* data, std::size_t size, std::size_t count, void* userp);
    static int prereq_callback(void* userp, char*, char*, int, int);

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

    bool paused = false; // held back by the sink
    void resume();

    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // The request has a connection: before that it waits for one, bounded by the other requests' limits
    // and curl's connect time-out, not by the read time-out.
    bool connected = false;
    asio::steady_timer watchdog;
    bool timed_out = false;

    Completion completion;
    bool finished = false;
};

} // namespace tovrin_net::http::detail
