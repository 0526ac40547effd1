/*
 * Holds the process-wide sink in one atomic shared pointer, so it can be swapped while other
 * threads log: a caller of `current_sink` keeps its sink alive until it lets go.
 */
#include "core/log/log.hpp"

#include "core/text/text.hpp"

#include <atomic>

namespace tovrin_core::log {

namespace {
std::atomic<std::shared_ptr<Sink>>& global_sink() {
    // Built on first use, so logging works even during static initialisation.
    static std::atomic<std::shared_ptr<Sink>> sink;
    return sink;
}
} // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    return "INFO";
}

const std::string* Event::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) {
            // Points into the event; with duplicate names the first wins.
            return &f.value;
        }
    }
    return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    return global_sink().exchange(std::move(sink));
}

bool install_sink(std::shared_ptr<Sink> sink) {
    std::shared_ptr<Sink> none;
    // Succeeds only against null, deciding races between installers atomically.
    return global_sink().compare_exchange_strong(none, std::move(sink));
}

std::shared_ptr<Sink> current_sink() {
    return global_sink().load();
}

Field DebugField::make() const {
    return Field{std::string(name), text::quoted_form(value)};
}

} // namespace tovrin_core::log
