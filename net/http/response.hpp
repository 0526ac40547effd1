// Answers of the HTTP client (module tovrin_net::http): the final answer's head, the sink that receives a
// body as it arrives, and the one sink that keeps a body whole up to a size cap.
#pragma once

#include "net/http/request.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_net::http {

// The final answer's status line and headers, after the redirects the client followed.
struct ResponseHead {
    std::uint16_t status = 0;
    std::string url; // the URL that answered
    Headers headers; // in order, names as sent
    std::optional<std::uint64_t> content_length;

    // The first value of a header (name compared ignoring ASCII case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives an answer as it arrives, on the client's strand. Returning false stops the transfer: from
// `on_head`, the body is not read; from `on_chunk`, the rest is not read. Neither is called after the
// transfer's awaiting call has returned.
class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual bool on_head(const ResponseHead& head) = 0;
    virtual bool on_chunk(std::string_view bytes) = 0;

    // A sink that passes the body on to slower work may hold the transfer back: asked before each piece,
    // true makes the transfer wait (the piece comes again later) until the sink calls the resume function
    // it was given, from any thread. A waiting transfer is not timed out for want of data.
    virtual bool holds_back() { return false; }
    virtual void set_resume(std::function<void()>) {}
};

// How a transfer ended, when it was not a transport failure.
struct Transfer {
    ResponseHead head;
    bool stopped = false; // the sink stopped it
};

// The most an announced body length makes a sink reserve up front (a length is only a claim).
inline constexpr std::uint64_t kReserveCap = 67108864;

// Keeps the body of a wanted answer whole, up to `cap` bytes: a body of exactly `cap` bytes is kept, a byte
// more stops the transfer and marks it over the cap. An announced length makes it reserve up front, at most
// `reserve_cap` bytes. Subclasses choose which answers they want and may look at
// every kept piece.
class CollectSink : public BodySink {
  public:
    explicit CollectSink(std::uint64_t cap, std::uint64_t reserve_cap = kReserveCap)
        : cap_(cap), reserve_cap_(reserve_cap) {}

    bool on_head(const ResponseHead& head) final;
    bool on_chunk(std::string_view bytes) final;

    // The final answer's status; 0 before the head.
    [[nodiscard]] std::uint16_t status() const { return status_; }
    [[nodiscard]] bool over_cap() const { return over_cap_; }
    [[nodiscard]] std::string& body() { return body_; }

  protected:
    // Whether the body of this answer is read at all.
    [[nodiscard]] virtual bool wants(const ResponseHead&) const { return true; }
    // Called with the head of a wanted answer, before its first piece.
    virtual void on_announced(const ResponseHead&) {}
    // Called with each piece before it is kept.
    virtual void on_kept(std::string_view) {}
    // Whether kept pieces are gathered into `body()`; a subclass that passes them on elsewhere says no,
    // once `on_announced` has run.
    [[nodiscard]] virtual bool keeps_body() const { return true; }

  private:
    std::uint64_t cap_;
    std::uint64_t reserve_cap_;
    std::uint64_t received_ = 0;
    std::uint16_t status_ = 0;
    bool over_cap_ = false;
    std::string body_;
};

} // namespace tovrin_net::http
