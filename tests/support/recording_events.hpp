// An event sink that keeps every event the launcher emits, for tests to read from any thread.
#pragma once

#include "platform/event_sink.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_test {

class RecordingEvents final : public tovrin_platform::EventSink {
  public:
    struct Emitted {
        std::string event;
        nlohmann::ordered_json payload;
    };

    [[nodiscard]] std::expected<void, std::string> emit(std::string_view event,
                                                        const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        if (refuse_) {
            return std::unexpected(std::string("the page is gone"));
        }
        emitted_.push_back({std::string(event), payload});
        return {};
    }

    // From now on every event is refused.
    void refuse() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }

    [[nodiscard]] std::vector<Emitted> all() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

    // The payloads of one event, in order.
    [[nodiscard]] std::vector<nlohmann::ordered_json> of(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : emitted_) {
            if (e.event == event) {
                out.push_back(e.payload);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    bool refuse_ = false;
};

} // namespace tovrin_test
