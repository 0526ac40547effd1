// The records that cross to the front end: the settings records (`Settings`, `Profile`, `Window`, with
// `Environment`, `Lang` and `Scope` from core), the preparation, client and account records, and their
// exact JSON form: compact, members in declaration order, an absent value written as null. Also the readers
// of the records the front end sends back ("save_settings", "set_graphics"), the conversion of download
// counters into `Progress`, and the sending of events (the "notice" event among them) through `EventSink`,
// the seam that the application fills and tests capture.
//
//   std::string out;
//   dto::serialize_prep(prep, out);                     // {"env":"production","stage":"connecting",...}
//   auto settings = dto::read_settings_arg(args.at("settings"));   // or the reader's message
//   if (auto sent = dto::emit_notice(sink, notice); !sent) log "notice not delivered"
#pragma once

#include "core/env/env.hpp"
#include "core/portal/portal.hpp"
#include "core/scope/scope.hpp"
#include "launcher/events/events.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::dto {

using Json = nlohmann::ordered_json;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::scope::Scope;

// ------------------------------------------------------------------------------------------ settings

// How the game window opens. `width` and `height` mean something only for `Windowed`.
struct Window {
    enum class Mode : std::uint8_t { Compact, Windowed, Fullscreen };
    struct Size {
        std::uint16_t width;
        std::uint16_t height;
    };
    // The compact size: smaller than the portal's 888 by 544, so several clients fit side by side.
    static constexpr Size COMPACT{768, 480};

    Mode mode = Mode::Compact;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    [[nodiscard]] static Window compact() { return Window{}; }
    [[nodiscard]] static Window windowed(std::uint16_t width, std::uint16_t height) {
        return Window{Mode::Windowed, width, height};
    }
    [[nodiscard]] static Window fullscreen() { return Window{Mode::Fullscreen, 0, 0}; }

    // The size takes part only for `Windowed`.
    friend bool operator==(const Window& a, const Window& b) {
        return a.mode == b.mode && (a.mode != Mode::Windowed || (a.width == b.width && a.height == b.height));
    }
};

// "compact", "windowed", "fullscreen"
[[nodiscard]] std::string_view mode_name(Window::Mode mode);

// One environment's accounts and what was used there last. Maps are ordered by their keys' bytes.
struct Profile {
    std::vector<std::string> accounts;                // user names as typed, in display order
    std::map<std::string, std::uint32_t> account_ids; // lower-cased user name -> portal account id
    std::optional<std::string> last_account;
    std::optional<std::string> last_world;           // a world's portal host
    std::map<std::string, std::string> game_servers; // world host -> game address ("host:port")

    friend bool operator==(const Profile&, const Profile&) = default;
};

// Ordered by environment (production first).
using Profiles = std::map<Environment, Profile>;

// The wire names of `Settings`' members in declaration order, shared by its JSON and TOML readers.
inline constexpr std::array<std::string_view, 10> kSettingsFields{
    "contentRoot", "env",           "lang",         "scope",    "parallel",
    "window",      "fastStreaming", "hideOnLaunch", "profiles", "importOffered"};

// The user's preferences. `profiles` and `import_offered` are owned by the launcher: a save from the
// front end keeps the stored ones.
struct Settings {
    std::string content_root;
    Environment env = Environment::Production;
    Lang lang = tovrin_core::portal::kDefaultLang;
    Scope scope = tovrin_core::scope::kDefaultScope;
    std::uint8_t parallel = 16;
    Window window;
    bool fast_streaming = true;
    bool hide_on_launch = false;
    Profiles profiles;
    bool import_offered = false;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// --------------------------------------------------------------------------- preparation, clients, accounts

enum class Stage : std::uint8_t {
    Connecting,
    Installing,
    Indexing,
    Required,
    Optional,
    Loose,
    Ready,
    Paused,
    Failed
};

inline constexpr std::array<Stage, 9> all_stages{Stage::Connecting, Stage::Installing, Stage::Indexing,
                                                 Stage::Required,   Stage::Optional,   Stage::Loose,
                                                 Stage::Ready,      Stage::Paused,     Stage::Failed};

// "connecting", "installing", "indexing", "required", "optional", "loose", "ready", "paused", "failed"
[[nodiscard]] std::string_view stage_name(Stage stage);
// Whether a game may start in the stage: optional, loose, ready and paused.
[[nodiscard]] bool stage_can_play(Stage stage);

// The fastest content mirror as the front end shows it.
struct Mirror {
    std::string host;
    std::uint32_t kib_per_sec = 0;

    friend bool operator==(const Mirror&, const Mirror&) = default;
};

// A mirror's speed key (bytes per second) in KiB per second, saturating at the largest u32.
[[nodiscard]] std::uint32_t mirror_kib_per_sec(std::uint64_t speed_key);

// Where preparing the current environment is; payload of the event "prep".
struct Prep {
    Environment env = Environment::Production;
    Stage stage = Stage::Connecting;
    std::optional<Mirror> mirror;
    std::optional<std::string> error; // only with Failed
    bool can_play = false;

    // A connecting record for the environment: no mirror, no error, play not possible.
    [[nodiscard]] static Prep connecting(Environment env) {
        return Prep{env, Stage::Connecting, {}, {}, false};
    }

    friend bool operator==(const Prep&, const Prep&) = default;
};

// Download progress of the current stage; payload of the event "progress".
struct Progress {
    std::uint32_t kib_done = 0;
    std::uint32_t kib_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::uint32_t linked = 0;
    std::uint32_t failed = 0;
    std::uint32_t kib_per_sec = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

// Bytes in KiB, rounded down, saturating at 4294967295.
[[nodiscard]] std::uint32_t kib_saturating(std::uint64_t bytes);

// The progress record from the sync's counters: KiB from bytes (the total never below what is done), the
// file counters as they are, and the speed already smoothed.
[[nodiscard]] Progress progress_from_counts(std::uint64_t bytes_done, std::uint64_t bytes_total,
                                            std::uint32_t files_done, std::uint32_t files_total,
                                            std::uint32_t linked, std::uint32_t failed,
                                            std::uint32_t kib_per_sec);

// The smoothed download speed of a preparation, sampled every 200 ms while the sync runs:
// smoothed = 0.7 * smoothed + 0.3 * (KiB since the last sample / seconds since it).
class SpeedMeter {
  public:
    // Starts from zero with `bytes_done` as the first sample's base.
    void reset(std::uint64_t bytes_done = 0);
    // Takes a sample and answers the speed to show, KiB per second rounded half away from zero.
    [[nodiscard]] std::uint32_t sample(std::uint64_t bytes_done, double seconds_since_last);

  private:
    double smoothed_ = 0.0;
    std::uint64_t last_bytes_ = 0;
};

// A short message for the front end to show; payload of the event "notice".
struct Notice {
    bool error = false;
    std::string text;

    friend bool operator==(const Notice&, const Notice&) = default;
};

// A running game client.
struct Client {
    std::uint32_t pid = 0;
    std::string user;
    std::string world; // world host
    std::string world_name;
    Environment env = Environment::Production;
    std::uint32_t started = 0; // Unix seconds

    friend bool operator==(const Client&, const Client&) = default;
};

// The running game clients; payload of the event "clients", written as a bare array.
struct Clients {
    std::vector<Client> clients;

    friend bool operator==(const Clients&, const Clients&) = default;
};

// One saved account as the front end shows it.
struct Account {
    std::string user;
    Environment env = Environment::Production;
    std::optional<std::uint32_t> account_id;
    bool remembered = false;
    bool online = false;

    friend bool operator==(const Account&, const Account&) = default;
};

// One world of a signed-in account.
struct WorldRow {
    std::string host;
    std::string name;
    std::string region;
    std::string group;
    bool active = false;
    bool visited = false;

    friend bool operator==(const WorldRow&, const WorldRow&) = default;
};

// A server's round trip.
struct Ping {
    std::string host;
    std::optional<std::uint32_t> ms;
    bool exact = false;

    friend bool operator==(const Ping&, const Ping&) = default;
};

// What the front end shows when it opens.
struct Bootstrap {
    std::string version;
    Settings settings;
    std::vector<Account> accounts;
    std::vector<Environment> environments;
    Prep prep;

    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// One attribute of the graphics element of the game's settings file.
struct GameOption {
    std::string name;
    std::string value;

    friend bool operator==(const GameOption&, const GameOption&) = default;
};

// The game's graphics options; no list before the game saved settings (which differs from an empty one).
struct Graphics {
    std::optional<std::vector<GameOption>> options;
    bool running = false;

    friend bool operator==(const Graphics&, const Graphics&) = default;
};

// Where the game's own settings stand.
struct GameSettings {
    bool official = false;
    bool here = false;
    bool offered = false;

    friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

// What an import brought over.
struct Imported {
    bool settings = false;
    std::uint32_t characters = 0;

    friend bool operator==(const Imported&, const Imported&) = default;
};

// ------------------------------------------------------------------------------------------------ JSON

// The wire form of each record as a JSON value (members in declaration order). nlohmann finds these by
// argument-dependent lookup, so `Json j = record;` works too.
void to_json(Json& json, const Window& window);
void to_json(Json& json, const Profile& profile);
void to_json(Json& json, const Settings& settings);
void to_json(Json& json, const Mirror& mirror);
void to_json(Json& json, const Prep& prep);
void to_json(Json& json, const Progress& progress);
void to_json(Json& json, const Notice& notice);
void to_json(Json& json, const Client& client);
void to_json(Json& json, const Clients& clients);
void to_json(Json& json, const Account& account);
void to_json(Json& json, const WorldRow& row);
void to_json(Json& json, const Ping& ping);
void to_json(Json& json, const Bootstrap& bootstrap);
void to_json(Json& json, const GameOption& option);
void to_json(Json& json, const Graphics& graphics);
void to_json(Json& json, const GameSettings& game_settings);
void to_json(Json& json, const Imported& imported);
void to_json(Json& json, Stage stage);

// Compact JSON text: no blanks, the escapes of JSON (control characters below 0x20 as \b \t \n \f \r or
// \u00xx), everything else as it is in UTF-8; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string dump(const Json& json);

// Writers that append a record's JSON text to `out`.
void serialize_settings(const Settings& settings, std::string& out);
// The "profiles" member: one member per profile, production first, keyed by the environment's name.
[[nodiscard]] Json serialize_profiles(const Profiles& profiles);
void serialize_prep(const Prep& prep, std::string& out);
// A JSON array of clients ("[]" when empty).
void serialize_client(const std::vector<Client>& clients, std::string& out);
// A JSON array of accounts.
void serialize_account(const std::vector<Account>& accounts, std::string& out);

// ------------------------------------------------------------------------------------------- readers

// Readers of what the front end sends. Each answers the record or the reader's message ("missing field
// `env`", "invalid type: string \"x\", expected u8", "unknown variant `Full`, expected one of ..."); the
// first error ends the reading. The value is the already parsed argument.
[[nodiscard]] std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Settings, std::string> read_settings_arg(const Json& value);
[[nodiscard]] std::expected<Window, std::string> read_window_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Window, std::string> read_window_arg(const Json& value);
[[nodiscard]] std::expected<Profiles, std::string> read_profiles_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Profiles, std::string> read_profiles_arg(const Json& value);
// A scope given as its name or as an object {name: null}.
[[nodiscard]] std::expected<Scope, std::string> read_scope_content(const nlohmann::json& value);
[[nodiscard]] std::expected<Scope, std::string> read_scope_content(const Json& value);
[[nodiscard]] std::expected<GameOption, std::string> read_game_option(const nlohmann::json& value);
[[nodiscard]] std::expected<GameOption, std::string> read_game_option(const Json& value);
// The "options" argument of "set_graphics": an array of options.
[[nodiscard]] std::expected<std::vector<GameOption>, std::string>
read_game_options(const nlohmann::json& value);
[[nodiscard]] std::expected<std::vector<GameOption>, std::string> read_game_options(const Json& value);

// Parses JSON text as the front end sends it, refusing an object that names one member twice ("duplicate
// field `name`"): a parsed value could no longer tell which of the two was meant. Syntax errors answer the
// parser's message.
[[nodiscard]] std::expected<Json, std::string> parse_json_unique(std::string_view text);

// -------------------------------------------------------------------------------------------- events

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

// Keeps every event it is given, for tests; the four events are registered. `fail_with` makes every emit
// fail with that text.
class CapturingEventSink final : public EventSink {
  public:
    struct Sent {
        std::string name;
        std::string payload;
        friend bool operator==(const Sent&, const Sent&) = default;
    };

    CapturingEventSink();

    [[nodiscard]] const events::EventRegistry& registry() const override { return registry_; }
    [[nodiscard]] std::expected<void, std::string> emit(std::string_view name, std::string payload) override;

    void fail_with(std::optional<std::string> error);
    [[nodiscard]] std::vector<Sent> sent() const;

  private:
    events::EventRegistry registry_;
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<Sent> sent_;
};

} // namespace tovrin_launcher::dto
