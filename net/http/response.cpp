/*
 * Looks up answer headers and gathers a body under a size cap: `on_head` decides whether the body
 * is read, then `on_chunk` counts each piece before keeping it.
 */
#include "net/http/response.hpp"

#include "core/text/text.hpp"

#include <algorithm>

namespace tovrin_net::http {

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (tovrin_core::text::equal_ignoring_ascii_case(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

bool CollectSink::on_head(const ResponseHead& head) {
    status_ = head.status;
    if (!wants(head)) {
        return false;
    }
    on_announced(head);
    if (head.content_length && keeps_body()) {
        body_.reserve(static_cast<std::size_t>(std::min({*head.content_length, cap_, reserve_cap_})));
    }
    return true;
}

bool CollectSink::on_chunk(std::string_view bytes) {
    // Subtracting cannot wrap, as `received_` never passes `cap_`. With a cap of 10 and 8
    // received, 2 bytes fit; 3 stop the transfer and none is kept.
    if (bytes.size() > cap_ - received_) {
        over_cap_ = true;
        return false;
    }
    received_ += bytes.size();
    on_kept(bytes);
    if (keeps_body()) {
        body_.append(bytes);
    }
    return true;
}

} // namespace tovrin_net::http
