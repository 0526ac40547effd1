// Sending events (the "notice" event among them) through `EventSink`, the seam that the application fills
// (the window's web view, or the headless back end's standard output) and tests record
// (tests/support/recording_events.hpp).
//
//   if (auto sent = dto::emit_notice(sink, notice); !sent) log "notice not delivered"
#pragma once

#include "launcher/dto/json.hpp"
#include "launcher/events/events.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::dto {

// The application's side of sending an event: its registry of event names and its emit to every web view
// and to the application's own listeners. The real one refuses event names it does not allow.
class EventSink {
  public:
    virtual ~EventSink() = default;
    [[nodiscard]] virtual const events::EventRegistry& registry() const = 0;
    // Sends the compact JSON payload as the event `name`; the error is the framework's text.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view name,
                                                                std::string payload) = 0;
};

// The event name registered for the payload type, or an error when the registry lacks it (a start-up
// fault of the application).
template <class Payload>
[[nodiscard]] std::expected<std::string, std::string> event_name(const EventSink& sink) {
    if (auto name = sink.registry().template name_of<Payload>()) {
        return *std::move(name);
    }
    return std::unexpected(std::string("no event is registered for this payload"));
}

// Sends the payload as its registered event. Never logs and never retries: the caller logs a failure
// ("notice not delivered" and its like) and carries on.
template <class Payload>
[[nodiscard]] std::expected<void, std::string> emit_event(EventSink& sink, const Payload& payload) {
    auto name = event_name<Payload>(sink);
    if (!name) {
        return std::unexpected(std::move(name).error());
    }
    return sink.emit(*name, dump(Json(payload)));
}

// Sends the event "notice".
[[nodiscard]] std::expected<void, std::string> emit_notice(EventSink& sink, const Notice& notice);

} // namespace tovrin_launcher::dto
