/*
 * Keeps key and name pairs in one list behind a mutex, searched from front to back. A payload type
 * reaches its name only through the address that stands for it, so registering and looking up must
 * use the same type.
 */
#include "launcher/events/events.hpp"

namespace tovrin_launcher::events {

void EventRegistry::add(const void* key, std::string name) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.first == key) {
            // A key registered again is renamed in place, so keys stay unique and the order that
            // names() reports does not shift.
            entry.second = std::move(name);
            return;
        }
    }
    entries_.emplace_back(key, std::move(name));
}

std::optional<std::string> EventRegistry::find(const void* key) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}

std::vector<std::string> EventRegistry::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
        out.push_back(entry.second);
    }
    return out;
}

void register_events(EventRegistry& registry) {
    registry.register_event<dto::Prep>("prep");
    registry.register_event<dto::Progress>("progress");
    registry.register_event<dto::Clients>("clients");
    registry.register_event<dto::Notice>("notice");
}

} // namespace tovrin_launcher::events
