/*
 * Builds HTTP clients and connects their curl transfers to awaiting tasks. A builder gathers
 * settings and creates a ClientCore, which an HttpClient then shares with each transfer it starts.
 * perform wraps one request and its sink in a TransferState, hands it to the core on the core's
 * strand and suspends the task until the transfer's completion is called. Resuming and aborting a
 * transfer are also sent to that strand, while the result travels back to the task's own executor.
 */
#include "net/http/client.hpp"

#include "net/http/curl_driver.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace tovrin_net::http {

// --------------------------------------------------------------------------------------------- builder

ClientBuilder& ClientBuilder::user_agent(std::string value) {
    // The setters only store the value and return the builder for chaining; nothing is checked
    // here, and a later call replaces an earlier one.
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
    // Zero is stored as a real limit of zero, not as "nothing", which stands for curl's default.
    settings_.max_idle_connections = value;
    return *this;
}
ClientBuilder& ClientBuilder::max_host_connections(std::size_t value) {
    settings_.max_host_connections = value;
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

ClientBuilder game_headers(ClientBuilder builder) {
    // Changes the by-value copy, so the caller's builder keeps its own user agent.
    builder.user_agent(std::string(kGameUserAgent));
    return builder;
}
// ------------------------------------------------------------------------------------------- HttpClient

std::expected<std::shared_ptr<HttpClient>, RequestError>
ClientBuilder::build(Executor ex, const services::Services& services) const {
    auto core = std::make_shared<detail::ClientCore>(std::move(ex), settings_);
    // The core must start successfully before a client is made around it; on an error the core is
    // dropped and no HttpClient ever exists.
    if (auto error = core->init(*services.network)) {
        return std::unexpected(std::move(*error));
    }
    return std::make_shared<HttpClient>(std::move(core));
}

HttpClient::HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

RequestBuilder HttpClient::get(std::string_view url) const {
    return request("GET", url);
}
RequestBuilder HttpClient::get(const Url& url) const {
    // shared_from_this needs a client owned by a shared_ptr, as build returns it; on any other it
    // throws std::bad_weak_ptr.
    return RequestBuilder(shared_from_this(), "GET", url);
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
        // Read before the handler is moved into the posted lambda, as a moved-from handler may no
        // longer give its executor.
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ec, outcome = std::move(outcome)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) {
                // Removes the abort handler before the task resumes, so a later cancellation does
                // not reach back to this finished transfer.
                slot.clear();
            }
            std::move(h)(ec, std::move(outcome));
        });
    };
}

} // namespace

// The sink is held by reference, so the caller must keep it alive until the task has ended.
Task<std::expected<Transfer, RequestError>> HttpClient::perform(RequestBuilder request,
                                                                BodySink& sink) const {
    co_await tovrin_core::runtime::check_abort();
    // A mistake made while building the request surfaces here, before a transfer is created.
    if (request.error()) {
        co_return std::unexpected(*request.error());
    }
    auto transfer = std::make_shared<detail::TransferState>(core_, request.request(), sink);
    if (core_->make_easy(*transfer) == nullptr) {
        co_return std::unexpected(RequestError{"error sending request", {"curl cannot create a transfer"}});
    }
    // The sink may outlive the transfer, so its callback holds only a weak pointer and does
    // nothing once the transfer is gone. The resume itself runs on the strand, with `t` keeping
    // the transfer alive until then.
    sink.set_resume([weak = std::weak_ptr<detail::TransferState>(transfer)] {
        if (auto t = weak.lock()) {
            asio::dispatch(t->core->strand(), [t] { t->resume(); });
        }
    });
    // Named first: see the note on g++ 12 in core/runtime.hpp.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Outcome)>(
        [transfer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<detail::TransferState> weak = transfer;
                // Each cancellation type is treated alike. The signal may come from outside the
                // strand, so the work is dispatched there instead of touching the transfer
                // directly.
                slot.assign([weak](asio::cancellation_type) {
                    auto t = weak.lock();
                    if (!t) {
                        return;
                    }
                    asio::dispatch(t->core->strand(), [t] {
                        // The transfer may have ended before this lambda got its turn on the
                        // strand; without the test it would be completed twice.
                        if (t->finished) {
                            return;
                        }
                        // Removal comes first, so curl is done with the transfer before the task
                        // wakes up and possibly destroys the sink.
                        t->core->remove(*t);
                        t->finish(asio::error::operation_aborted,
                                  std::unexpected(RequestError{"aborted", {}}));
                    });
                });
            }
            // Must be set before the transfer is added, since it may finish as soon as the strand
            // has it.
            transfer->completion = completion_for(std::move(handler));
            asio::dispatch(transfer->core->strand(), [transfer] { transfer->core->add(transfer); });
        },
        asio::use_awaitable);
    // A non-zero error code, as on an abort, is thrown here as std::system_error; transport
    // failures arrive as the RequestError inside the outcome.
    auto outcome = co_await std::move(op);
    co_return outcome;
}

} // namespace tovrin_net::http
