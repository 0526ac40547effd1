// The log facade: every log event has a level, a target (the module path of the code that raises it, such
// as "tovrin_net::http"), a short lower-case message and named fields in order. Events go to one
// process-wide sink; the application installs the file sink with its filter, tests install a capturing sink
// (tests/support/capture_log.hpp).
// Fields are formatted only when the sink takes the event.
//
//   namespace tlog = tovrin_core::log;  (a bare `log` collides with the C library function)
//   tlog::info("tovrin_net::sync", "sync finished", tlog::field("files", n), tlog::debug_field("url", url));
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

[[nodiscard]] std::string_view level_name(Level level); // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
    std::string name;
    std::string value; // already in its display or debug form

    friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of a field by name, or nullptr.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

class Sink {
  public:
    virtual ~Sink() = default;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr drops every event) and returns the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// Installs the sink only when none is installed yet: false (and nothing changes) when one is.
[[nodiscard]] bool install_sink(std::shared_ptr<Sink> sink);
[[nodiscard]] std::shared_ptr<Sink> current_sink();

// A field recorded through its display form: text as it is, numbers in decimal.
template <class T> struct DisplayField {
    std::string_view name;
    const T& value;
    [[nodiscard]] Field make() const { return Field{std::string(name), fmt::format("{}", value)}; }
};

// A field recorded through its debug form: text in double quotes with escapes.
struct DebugField {
    std::string_view name;
    std::string_view value;
    [[nodiscard]] Field make() const;
};

template <class T> [[nodiscard]] DisplayField<T> field(std::string_view name, const T& value) {
    return DisplayField<T>{name, value};
}
[[nodiscard]] inline DebugField debug_field(std::string_view name, std::string_view value) {
    return DebugField{name, value};
}

template <class... F>
void emit(Level level, std::string_view target, std::string_view message, const F&... fields) {
    auto sink = current_sink();
    if (!sink || !sink->enabled(level, target)) {
        return;
    }
    Event event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(sizeof...(F));
    (event.fields.push_back(fields.make()), ...);
    sink->write(event);
}

template <class... F> void debug(std::string_view target, std::string_view message, const F&... fields) {
    emit(Level::Debug, target, message, fields...);
}
template <class... F> void info(std::string_view target, std::string_view message, const F&... fields) {
    emit(Level::Info, target, message, fields...);
}
template <class... F> void warn(std::string_view target, std::string_view message, const F&... fields) {
    emit(Level::Warn, target, message, fields...);
}
template <class... F> void error(std::string_view target, std::string_view message, const F&... fields) {
    emit(Level::Error, target, message, fields...);
}

} // namespace tovrin_core::log
