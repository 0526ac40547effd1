#include "launcher/dto/event_sink.hpp"

namespace tovrin_launcher::dto {

std::expected<void, std::string> emit_notice(EventSink& sink, const Notice& notice) {
    return emit_event(sink, notice);
}

CapturingEventSink::CapturingEventSink() {
    events::register_events(registry_);
}

std::expected<void, std::string> CapturingEventSink::emit(std::string_view name, std::string payload) {
    std::lock_guard lock(mutex_);
    if (error_) {
        return std::unexpected(*error_);
    }
    sent_.push_back(Sent{std::string(name), std::move(payload)});
    return {};
}

void CapturingEventSink::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<CapturingEventSink::Sent> CapturingEventSink::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

} // namespace tovrin_launcher::dto
