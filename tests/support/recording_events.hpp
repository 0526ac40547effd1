// An event sink that keeps every event the launcher emits, for tests to read from any thread. The four
// events are registered as the application registers them; `refuse` makes every later emit fail.
#pragma once

#include "launcher/dto/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_test {

class RecordingEvents final : public tovrin_launcher::dto::EventSink {
  public:
    struct Sent {
        std::string name;
        std::string payload; // compact JSON as emitted

        [[nodiscard]] nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(payload); }
        friend bool operator==(const Sent&, const Sent&) = default;
    };

    RecordingEvents() { tovrin_launcher::events::register_events(registry_); }

    [[nodiscard]] const tovrin_launcher::events::EventRegistry& registry() const override {
        return registry_;
    }

    [[nodiscard]] std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (error_) {
            return std::unexpected(*error_);
        }
        sent_.push_back(Sent{std::string(name), std::move(payload)});
        return {};
    }

    // From now on every emit fails with this text (none: they go through again).
    void fail_with(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

    [[nodiscard]] std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The payloads of one event, in order.
    [[nodiscard]] std::vector<nlohmann::ordered_json> of(std::string_view name) const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& s : sent()) {
            if (s.name == name) {
                out.push_back(s.json());
            }
        }
        return out;
    }

  private:
    tovrin_launcher::events::EventRegistry registry_;
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<Sent> sent_;
};

} // namespace tovrin_test
