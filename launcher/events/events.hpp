// The application's event registry: maps each event payload type to the name of the event that carries it.
// The setup step registers the four events once, before anything can be emitted; emitters look their
// event's name up here. Nothing is registered or removed later.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::dto {
struct Prep;
struct Progress;
struct Clients;
struct Notice;
} // namespace tovrin_launcher::dto

namespace tovrin_launcher::events {

namespace detail {
// One distinct address per type; works for types that are only declared.
template <class T> const void* type_key() {
    static const char key = 0;
    return &key;
}
} // namespace detail

class EventRegistry {
  public:
    template <class Payload> void register_event(std::string name) {
        add(detail::type_key<Payload>(), std::move(name));
    }

    // The event name registered for a payload type.
    template <class Payload> [[nodiscard]] std::optional<std::string> name_of() const {
        return find(detail::type_key<Payload>());
    }

    // The registered names in registration order.
    [[nodiscard]] std::vector<std::string> names() const;

  private:
    void add(const void* key, std::string name);
    [[nodiscard]] std::optional<std::string> find(const void* key) const;

    mutable std::mutex mutex_;
    std::vector<std::pair<const void*, std::string>> entries_;
};

// Registers "prep", "progress", "clients" and "notice" with their payload types, in that order.
void register_events(EventRegistry& registry);

} // namespace tovrin_launcher::events
