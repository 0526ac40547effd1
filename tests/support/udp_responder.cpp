/*
 * Records UDP datagrams on a background thread and can answer them. Each successful receive
 * handles one datagram and starts the next, so the io_context keeps having work until the
 * destructor stops it. The test's thread reads the recorded list while the background thread
 * appends to it, so both take the mutex.
 */
#include "tests/support/udp_responder.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>

namespace tovrin_test {

UdpResponder::UdpResponder(const std::string& address, std::optional<std::uint8_t> answer)
    : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)), answer_(answer) {
    // Port 0 lets the system choose a free port, so the real one is read back here.
    endpoint_ = socket_.local_endpoint();
    // Queued before the thread starts, because run() returns at once when there is no work.
    receive();
    thread_ = std::thread([this] { io_.run(); });
}

UdpResponder::~UdpResponder() {
    asio::post(io_, [this] { socket_.close(); });
    io_.stop();
    thread_.join();
}

std::string UdpResponder::address_text() const {
    return endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port());
}

std::vector<std::vector<std::uint8_t>> UdpResponder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void UdpResponder::receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](std::error_code ec, std::size_t size) {
        if (ec) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            received_.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
        }
        if (answer_) {
            // An answer of 0x06 goes out as 06 followed by 27 zero bytes; a send error is dropped
            // and receiving goes on.
            std::vector<std::uint8_t> reply(28, 0);
            reply[0] = *answer_;
            std::error_code ignored;
            socket_.send_to(asio::buffer(reply), sender_, 0, ignored);
        }
        receive();
    });
}

} // namespace tovrin_test
