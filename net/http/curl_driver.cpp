/*
 * Runs curl transfers on one strand, driven by events. After add puts a transfer into the group,
 * curl names the sockets and the deadline it cares about through socket_callback and
 * timer_callback, which turn them into asio waits. When a wait ends, on_ready or on_timeout calls
 * back into curl, and drain_done hands ended transfers their results. The maps and the timer state
 * have no lock, so this must all stay on the strand. init has to succeed before the first add, and
 * a shared_ptr must own the client, because the waits start from shared_from_this.
 */
#include "net/http/curl_driver.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tovrin_net::http::detail {

namespace {

// The extra trusted CA as a PEM blob, read once per file. With curl's CA folder in place the system roots
// stay trusted through it; without one, the system bundle is put in front of the extra CA.
std::expected<const std::string*, std::string> extra_ca_blob(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<std::string>> blobs; // never freed: curl keeps
                                                                                // pointers to them
    std::lock_guard lock(mutex);
    // A file is read on the first call that succeeds; later changes to it go unnoticed. A failed
    // read stores nothing, so the next call tries again.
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
        // The newline keeps the bundle's last line and the extra file's first PEM line apart when
        // the bundle does not end in one.
        blob = roots.str() + "\n";
    }
    blob += extra.str();
    auto [it, _] = blobs.emplace(file, std::make_unique<std::string>(std::move(blob)));
    return it->second.get();
}

} // namespace

// The order matters. The watches release their descriptors before curl closes the sockets, and the
// callbacks are unset so that the cleanup cannot call into a half-destroyed client. The share and
// the connect-to list go last, because curl will not free a share that handles still use and keeps
// only a pointer to a list it is given.
ClientCore::~ClientCore() {
    for (auto& [fd, watch] : sockets_) {
        watch->forget();
    }
    sockets_.clear();
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi_);
    }
    for (CURL* easy : idle_easy_) {
        curl_easy_cleanup(easy);
    }
    if (share_ != nullptr) {
        curl_share_cleanup(share_);
    }
    curl_slist_free_all(connect_to_);
}

// Returns nothing on success. After an error, whatever was already created stays in the members
// and the destructor frees it.
std::optional<RequestError> ClientCore::init(const tovrin_core::dev_network::NetworkConfig& network) {
    curl_global();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        return RequestError{"client build error", {"curl cannot create a transfer group"}};
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Zero is raised to 1, because curl reads a host limit of 0 as no limit at all.
    if (settings_.max_host_connections) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(std::max<std::size_t>(*settings_.max_host_connections, 1)));
    }
    if (settings_.max_idle_connections) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                          static_cast<long>(std::max<std::size_t>(*settings_.max_idle_connections, 1)));
    }
    if (settings_.cookie_store) {
        share_ = curl_share_init();
        if (share_ == nullptr) {
            return RequestError{"client build error", {"curl cannot create a cookie store"}};
        }
        // make_easy and give_back_easy may run on any thread, so the strand alone does not protect
        // the shared cookies. One mutex serves whatever data curl asks to lock.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientCore::share_lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientCore::share_unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    for (const auto& entry : network.connect_to) {
        connect_to_ = curl_slist_append(connect_to_, entry.c_str());
    }
    if (network.ca_file) {
        auto blob = extra_ca_blob(*network.ca_file);
        if (!blob) {
            return RequestError{"client build error", {blob.error()}};
        }
        // Only borrowed: the string belongs to the static map in extra_ca_blob and is shared by
        // the clients that use the same file.
        ca_blob_ = *blob;
    }
    return std::nullopt;
}

// -------------------------------------------------------------------------------------- curl callbacks

int ClientCore::socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ClientCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
        // Called before curl closes the socket: let go of it while the descriptor is still valid.
        if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
            it->second->forget();
            // A wait handler still in flight holds its own shared_ptr to the watch, so erasing the
            // entry leaves it a valid object, on which it finds `gone` set.
            self->sockets_.erase(it);
        }
        return 0;
    }
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) {
        auto watch = std::make_shared<SocketWatch>(self->strand_, fd);
        it = self->sockets_.emplace(fd, std::move(watch)).first;
    }
    // curl sends the full set of wanted directions, not a change to it, so the old value is
    // replaced. arm then adds only the waits that are missing.
    it->second->what = what;
    self->arm(it->second);
    return 0;
}

// Starts a wait for each wanted direction that has none pending. The handler holds the watch
// strongly, since `pending` refers to a field inside it, but the client weakly, so an idle socket
// does not keep the client alive.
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
    // For example, with CURL_POLL_INOUT and a read wait already pending, only the write wait is
    // started. A second read wait would report the same readiness to curl twice.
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
    // Finishing a transfer in drain_done can drop the last outside owner of the client; this keeps
    // it alive until the end of the method.
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, watch->fd, direction, &running);
    drain_done();
    // curl may have dropped the socket during the call. If not, the wait must be started again
    // here: an asio wait fires once, and curl calls socket_callback only when its wishes change.
    if (!watch->gone) {
        arm(watch);
    }
}

int ClientCore::timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ClientCore*>(userp);
    if (timeout_ms < 0) {
        self->wanted_.reset();
        return 0; // a timer still armed finds nothing wanted and stays quiet
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Stored even when the timer is left alone, because on_timer reads it. With the timer armed
    // for 100 ms and a new deadline at 300 ms, the timer fires at 100, sees 300 and arms again; a
    // new deadline at 40 ms re-arms it at once.
    self->wanted_ = due;
    // curl moves its deadline on every state change of every transfer; re-arming the timer each time
    // would cost a cancelled wait and a new one. A timer already due earlier stays and, when it fires,
    // waits on for the deadline curl wants by then.
    if (self->armed_ && self->timer_.expiry() <= due) {
        return 0;
    }
    self->arm_timer(due);
    return 0;
}

void ClientCore::arm_timer(std::chrono::steady_clock::time_point due) {
    std::weak_ptr<ClientCore> weak = shared_from_this();
    armed_ = true;
    // Even a zero time-out goes through the timer: curl must not be re-entered from its own callback.
    timer_.expires_at(due);
    // Setting the expiry has cancelled any earlier wait, whose handler then gets an error and must
    // leave `armed_` alone, since it now describes this wait.
    timer_.async_wait([weak](std::error_code ec) {
        if (ec) {
            return; // replaced by an earlier deadline, whose wait is armed now
        }
        if (auto self = weak.lock()) {
            self->armed_ = false;
            self->on_timer();
        }
    });
}

void ClientCore::on_timer() {
    if (!wanted_) {
        return;
    }
    if (*wanted_ > std::chrono::steady_clock::now()) {
        arm_timer(*wanted_);
        return;
    }
    // Cleared before curl is called: curl may ask for a new deadline from inside that call, and
    // clearing afterwards would lose it.
    wanted_.reset();
    on_timeout();
}

void ClientCore::on_timeout() {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_done();
}

// Reads curl's queue until it is empty and finishes each transfer that is still in the map, unless
// the watchdog already did.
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
        // Copied before remove, because the message does not survive curl_multi_remove_handle. The
        // shared_ptr above likewise keeps the transfer alive once its map entry is gone.
        const CURLcode code = msg->data.result;
        remove(*transfer);
        if (transfer->timed_out) {
            continue; // already finished by the watchdog
        }
        // Tested before the code, because a transfer stopped on purpose can end with a curl error.
        // It still counts as a result, with the flag set to true.
        if (transfer->stopped) {
            transfer->finish({}, Transfer{transfer->head, true});
        } else if (code == CURLE_OK) {
            // A head not yet delivered goes to the sink now. If deliver_head returns false, the
            // result is marked as stopped, like above.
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
    // The map entry comes first, because remove does nothing for a transfer it cannot find and
    // would then leave the count and the watchdog as they are when curl refuses the handle.
    transfers_.emplace(transfer->easy, transfer);
    active_.fetch_add(1);
    transfer->start_watchdog();
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
        remove(*transfer);
        transfer->finish({}, std::unexpected(RequestError{"error sending request",
                                                          {"curl refused to start the transfer"}}));
    }
}

// May be called twice for one transfer: the second call finds no entry and returns, so `active_`
// drops only once.
void ClientCore::remove(TransferState& transfer) {
    auto it = transfers_.find(transfer.easy);
    if (it == transfers_.end()) {
        return;
    }
    // Keeps the transfer alive to the end of the method. Its destructor gives the curl handle back
    // for reuse, which must not happen while the handle is in the group.
    auto keep = it->second;
    curl_multi_remove_handle(multi_, transfer.easy);
    transfers_.erase(it);
    active_.fetch_sub(1);
    transfer.watchdog.cancel();
}

} // namespace tovrin_net::http::detail
