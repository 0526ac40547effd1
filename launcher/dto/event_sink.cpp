/*
 * Sends a `Notice` through the `emit_event` template and returns its result unchanged.
 */
#include "launcher/dto/event_sink.hpp"

namespace tovrin_launcher::dto {

std::expected<void, std::string> emit_notice(EventSink& sink, const Notice& notice) {
    return emit_event(sink, notice);
}

} // namespace tovrin_launcher::dto
