// The door through which the launcher's events reach the page: an event name and its JSON payload. The
// window's web view is the real one; tests record what arrives.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tovrin_platform {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Hands the event over; the error says why it could not be delivered.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                                const nlohmann::ordered_json& payload) = 0;
};

} // namespace tovrin_platform
