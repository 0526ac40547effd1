// The records that cross to the front end, each followed by its member table (wire name, member, doc) or,
// for an enumeration, its enum table: the settings records (`Settings`, `Profile`, `Window`, with
// `Environment`, `Lang` and `Scope` from core) and the preparation, client and account records. Their JSON
// form, readers and bindings description all come from these tables.
#pragma once

#include "core/env/env.hpp"
#include "core/portal/portal.hpp"
#include "core/scope/scope.hpp"
#include "core/wire/enum_table.hpp"
#include "launcher/dto/member_table.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tovrin_launcher::dto {

namespace wire = tovrin_core::wire;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::scope::Scope;

// Shared by both enum tables below, so the two enumerations name the same module.
inline constexpr std::string_view kModulePath = "tovrin_launcher::dto";

// ------------------------------------------------------------------------------------------ settings

// How the game window opens. `width` and `height` mean something only for `Windowed`.
struct Window {
    // The rows of `kWindowTable` follow this order. A new mode needs its row at the same position
    // and a larger table size.
    enum class Mode : std::uint8_t { Compact, Windowed, Fullscreen };
    struct Size {
        std::uint16_t width;
        std::uint16_t height;
    };
    // The compact size: smaller than the portal's 888 by 544, so several clients fit side by side.
    static constexpr Size COMPACT{768, 480};

    // A default `Window` is compact, and `compact()` relies on that. The zeros below are not the
    // compact size, which is found in `COMPACT`.
    Mode mode = Mode::Compact;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    [[nodiscard]] static Window compact() { return Window{}; }
    // Keeps the size as given, with no bound other than the 65535 that 16 bits can hold.
    [[nodiscard]] static Window windowed(std::uint16_t width, std::uint16_t height) {
        return Window{Mode::Windowed, width, height};
    }
    [[nodiscard]] static Window fullscreen() { return Window{Mode::Fullscreen, 0, 0}; }

    // The size takes part only for `Windowed`.
    friend bool operator==(const Window& a, const Window& b) {
        // Two compact windows are equal even if one still carries 800 by 600 from earlier use,
        // while windowed 800 by 600 and windowed 1024 by 768 differ.
        return a.mode == b.mode && (a.mode != Mode::Windowed || (a.width == b.width && a.height == b.height));
    }
};

// `Window` on the wire: the tag "mode" holding the variant's wire name, then the variant's own members.
inline constexpr std::string_view kWindowTag = "mode";

// Each row ties an enumerator to its wire name, its declared name and its doc text. Editing the
// second column changes the JSON that is written and accepted, while editing the doc does not.
inline constexpr wire::EnumTable<Window::Mode, 3> kWindowTable{
    "Window",
    kModulePath,
    " How the game window opens.",
    {{{Window::Mode::Compact, "compact", "Compact",
       " A compact window of [`Window::COMPACT`], smaller than the portal's\n 888 by 544, so several clients "
       "fit side by side."},
      {Window::Mode::Windowed, "windowed", "Windowed", " A window of a chosen size."},
      {Window::Mode::Fullscreen, "fullscreen", "Fullscreen", " Fullscreen."}}}};
// Stops the build when the rows and the enumerators fall out of step, for example after a mode is
// inserted in the middle of only one of them.
static_assert(kWindowTable.in_declaration_order());

// The parameter has no name because only its type matters: overload resolution picks the table
// from the enumeration passed. The table has static storage, so the returned reference stays
// valid.
[[nodiscard]] constexpr const auto& wire_table(Window::Mode) {
    return kWindowTable;
}

// The members of the `Windowed` variant, which stand beside the tag.
struct WindowedInfo {
    // This is a plain struct and not a `RecordInfo<Window>`, because it describes one variant and
    // not the whole record. Its member pointers still refer to `Window`, so the size lands in the
    // same object that holds the mode.
    static constexpr std::string_view name = "variant Window::Windowed";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{member("width", &Window::width, " The width, in pixels."),
                                               member("height", &Window::height, " The height, in pixels.")};
};

// "compact", "windowed", "fullscreen"
[[nodiscard]] std::string_view mode_name(Window::Mode mode);

// One environment's accounts and what was used there last. Maps are ordered by their keys' bytes.
struct Profile {
    std::vector<std::string> accounts;                // user names as typed, in display order
    // The keys differ in spelling from `accounts`: "Alice" there is found here as "alice". The map
    // compares bytes, so a name must be lower-cased before the lookup. A missing entry means no
    // login has shown the id yet.
    std::map<std::string, std::uint32_t> account_ids; // lower-cased user name -> portal account id
    // Unset means no account was selected yet, which differs from an empty name.
    std::optional<std::string> last_account;
    std::optional<std::string> last_world;           // a world's portal host
    // Uses the same host strings as `last_world`. A host without an entry has no known game
    // address, so look it up with `find`, since `operator[]` would store an empty one.
    std::map<std::string, std::string> game_servers; // world host -> game address ("host:port")

    // The order of `accounts` counts, so the same names arranged differently make two profiles
    // unequal.
    friend bool operator==(const Profile&, const Profile&) = default;
};

// Specialising `RecordInfo` is how generic code learns a record's members at compile time. A field
// added to the struct alone stays off the wire until it gets a row here.
template <> struct RecordInfo<Profile> {
    static constexpr std::string_view name = "Profile";
    static constexpr std::string_view doc = " One environment's accounts and what was used there last.";
    // `Profile` is the one record here that sets this to true. Each of its fields has a natural
    // empty state: an empty list, an empty map or an unset optional.
    static constexpr bool default_fields = true;
    // A tuple and not an array, because each pointer to member has its own type. The wire names
    // are camel case, so `account_ids` travels as "accountIds".
    static constexpr auto members = std::tuple{
        member("accounts", &Profile::accounts, " The saved accounts, by username, in display order."),
        member("accountIds", &Profile::account_ids, " Account ids seen at login, by lowercased username."),
        member("lastAccount", &Profile::last_account, " The account selected last."),
        member("lastWorld", &Profile::last_world, " The server played last, by host."),
        member("gameServers", &Profile::game_servers,
               " Each played server's game address (its `-ip`), by host, for pinging."),
    };
};

// Ordered by environment (production first).
using Profiles = std::map<Environment, Profile>;

// The user's preferences. `profiles` and `import_offered` are owned by the launcher: a save from the
// front end keeps the stored ones.
struct Settings {
    std::string content_root;
    Environment env = Environment::Production;
    Lang lang = tovrin_core::portal::kDefaultLang;
    Scope scope = tovrin_core::scope::kDefaultScope;
    // The type itself admits 0 to 255, so the range of 1 to 32 given in the member table has to be
    // kept by the code that sets or uses the value.
    std::uint8_t parallel = 16;
    Window window;
    bool fast_streaming = true;
    bool hide_on_launch = false;
    // An environment may have no entry. Reading through `operator[]` would insert an empty
    // profile, and the settings would then no longer equal a copy without it.
    Profiles profiles;
    bool import_offered = false;

    // Compares through the `Window` operator above, so a leftover size in a compact or fullscreen
    // window does not count as a change of settings.
    friend bool operator==(const Settings&, const Settings&) = default;
};

template <> struct RecordInfo<Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr std::string_view doc = " The user's preferences.";
    static constexpr bool default_fields = false;
    // The two launcher-owned members are listed like the others, so a record read from the front
    // end carries whatever was sent for them. The stored values have to be put back before such a
    // record is saved.
    static constexpr auto members = std::tuple{
        member("contentRoot", &Settings::content_root, " The folder holding one game cache per environment."),
        member("env", &Settings::env, " The environment the launcher works on."),
        member("lang", &Settings::lang, " The portal and game language."),
        member("scope", &Settings::scope, " How much content to keep local."),
        member("parallel", &Settings::parallel, " Downloads in flight per mirror, 1 to 32."),
        member("window", &Settings::window, " How the game window opens."),
        member("fastStreaming", &Settings::fast_streaming,
               " Stream in-game downloads from the fastest mirror."),
        member("hideOnLaunch", &Settings::hide_on_launch, " Hide the launcher when a game starts."),
        member("profiles", &Settings::profiles,
               " Accounts per environment: the test servers have accounts of their\n own. The backend owns "
               "these; a save from the UI keeps the stored ones."),
        member("importOffered", &Settings::import_offered,
               " Whether the launcher already offered to import the official\n launcher's game settings. "
               "Backend-owned, like `profiles`."),
    };
};

// --------------------------------------------------------------------------- preparation, clients, accounts

enum class Stage : std::uint8_t {
    // First, and therefore value 0, which is also the stage a default `Prep` starts in.
    // `all_stages` and `kStageTable` repeat this order.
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

// Kept by hand beside the enumeration. A tenth stage added only to `Stage` would still compile,
// and loops over this array would pass it by.
inline constexpr std::array<Stage, 9> all_stages{Stage::Connecting, Stage::Installing, Stage::Indexing,
                                                 Stage::Required,   Stage::Optional,   Stage::Loose,
                                                 Stage::Ready,      Stage::Paused,     Stage::Failed};

// Holds one row for each of the nine stages. The wire names are the declared names in lower case,
// so `Ready` travels as "ready".
inline constexpr wire::EnumTable<Stage, 9> kStageTable{
    "Stage",
    kModulePath,
    " A preparation stage.",
    {{{Stage::Connecting, "connecting", "Connecting", " Reading the content version and finding mirrors."},
      {Stage::Installing, "installing", "Installing", " Installing the game client."},
      {Stage::Indexing, "indexing", "Indexing", " Loading the tables of contents."},
      {Stage::Required, "required", "Required", " Fetching the files the game needs to start."},
      {Stage::Optional, "optional", "Optional", " Fetching the rest of the game."},
      {Stage::Loose, "loose", "Loose", " Fetching loose files."},
      {Stage::Ready, "ready", "Ready", " Everything in scope is local."},
      {Stage::Paused, "paused", "Paused", " Paused by the user."},
      {Stage::Failed, "failed", "Failed", " Failed; see the error."}}}};
// Guards the order of the table rows only. `all_stages` is a separate list that this check does
// not look at.
static_assert(kStageTable.in_declaration_order());

// Overloads the function of the same name for `Window::Mode`. The two enumerations are distinct
// types, so a call cannot pick the wrong table.
[[nodiscard]] constexpr const auto& wire_table(Stage) {
    return kStageTable;
}

// "connecting", "installing", "indexing", "required", "optional", "loose", "ready", "paused", "failed"
[[nodiscard]] std::string_view stage_name(Stage stage);
// Whether a game may start in the stage: optional, loose, ready and paused.
[[nodiscard]] bool stage_can_play(Stage stage);

// The fastest content mirror as the front end shows it.
struct Mirror {
    std::string host;
    std::uint32_t kib_per_sec = 0;

    // The speed takes part, so a new measurement of the same host makes two mirrors differ, and
    // with them the `Prep` records that hold them.
    friend bool operator==(const Mirror&, const Mirror&) = default;
};

template <> struct RecordInfo<Mirror> {
    static constexpr std::string_view name = "Mirror";
    static constexpr std::string_view doc = " A content mirror as the UI shows it.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("host", &Mirror::host, " The host."),
        member("kibPerSec", &Mirror::kib_per_sec, " Its measured speed per connection, KiB per second."),
    };
};

// Where preparing the current environment is; payload of the event "prep".
struct Prep {
    Environment env = Environment::Production;
    Stage stage = Stage::Connecting;
    // Stays empty until a mirror is known, so test it before reading the host or the speed.
    std::optional<Mirror> mirror;
    std::optional<std::string> error; // only with Failed
    // Stored beside `stage` and not computed from it, so the two must be set together. By the rule
    // of `stage_can_play`, `Loose` goes with true and `Required` with false.
    bool can_play = false;

    // A connecting record for the environment: no mirror, no error, play not possible.
    [[nodiscard]] static Prep connecting(Environment env) {
        // The values are matched to the fields by position. The two empty braces would fit either
        // optional, so a reordering of the fields has to be checked here by hand.
        return Prep{env, Stage::Connecting, {}, {}, false};
    }

    friend bool operator==(const Prep&, const Prep&) = default;
};

template <> struct RecordInfo<Prep> {
    static constexpr std::string_view name = "Prep";
    static constexpr std::string_view doc = " Where preparing the current environment is.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("env", &Prep::env, " The environment."),
        member("stage", &Prep::stage, " The current stage."),
        member("mirror", &Prep::mirror, " The fastest mirror, once mirrors are known."),
        member("error", &Prep::error, " A failure to show, if the stage failed."),
        member("canPlay", &Prep::can_play, " Whether the game can start in this stage."),
    };
};

// Download progress of the current stage; payload of the event "progress".
struct Progress {
    // Counting in KiB lets 32 bits reach just under 4 TiB, where a count of bytes would end just
    // under 4 GiB.
    std::uint32_t kib_done = 0;
    // Zero until a total is known, so a percentage needs a check before dividing. With 2048 done
    // of 10240, the share is 20 percent.
    std::uint32_t kib_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::uint32_t linked = 0;
    std::uint32_t failed = 0;
    // May be zero as well, which matters when estimating the time left: 8192 KiB remaining at 1024
    // KiB per second makes 8 seconds, while a speed of 0 gives no estimate.
    std::uint32_t kib_per_sec = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

template <> struct RecordInfo<Progress> {
    static constexpr std::string_view name = "Progress";
    static constexpr std::string_view doc = " Download progress of the current stage.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("kibDone", &Progress::kib_done, " KiB received in this stage."),
        member("kibTotal", &Progress::kib_total, " KiB this stage expects."),
        member("filesDone", &Progress::files_done, " Files finished in this stage."),
        member("filesTotal", &Progress::files_total, " Files this stage handles."),
        member("linked", &Progress::linked, " Files linked from another cache."),
        member("failed", &Progress::failed, " Files that failed."),
        member("kibPerSec", &Progress::kib_per_sec, " Current speed, KiB per second."),
    };
};

// A short message for the front end to show; payload of the event "notice".
struct Notice {
    // Only a flag, unlike `Prep::error`, which holds the message itself. Here the message stands
    // in `text` whether or not it reports a failure.
    bool error = false;
    std::string text;

    friend bool operator==(const Notice&, const Notice&) = default;
};

template <> struct RecordInfo<Notice> {
    static constexpr std::string_view name = "Notice";
    static constexpr std::string_view doc = " A short message for the UI to show.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("error", &Notice::error, " Whether it reports a failure."),
        member("text", &Notice::text, " The text."),
    };
};

// A running game client.
struct Client {
    // The operating system may give the id to another process once this one has ended, so `pid`
    // together with `started` identifies a client better than `pid` alone.
    std::uint32_t pid = 0;
    std::string user;
    // The host is the identifier that matches `WorldRow::host` and the server maps in `Profile`.
    // `world_name` is for display only.
    std::string world; // world host
    std::string world_name;
    Environment env = Environment::Production;
    // Unsigned 32-bit seconds last until the year 2106, so convert to a wider type before doing
    // arithmetic in milliseconds.
    std::uint32_t started = 0; // Unix seconds

    friend bool operator==(const Client&, const Client&) = default;
};

template <> struct RecordInfo<Client> {
    static constexpr std::string_view name = "Client";
    static constexpr std::string_view doc = " A running game client.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("pid", &Client::pid, " The process id."),
        member("user", &Client::user, " The account it plays."),
        member("world", &Client::world, " The world host."),
        member("worldName", &Client::world_name, " The world's display name."),
        member("env", &Client::env, " The environment it plays on."),
        member("started", &Client::started, " When it started, Unix seconds."),
    };
};

// The running game clients; payload of the event "clients", written as a bare array.
struct Clients {
    // Wrapping the list gives it a type of its own. On the wire two clients are [{...},{...}] with
    // no "clients" key around them, and no running client gives [].
    std::vector<Client> clients;

    friend bool operator==(const Clients&, const Clients&) = default;
};

// `Clients` wraps its one unnamed value.
struct ClientsInfo {
    // Has `inner` where the records have `members`, because the single value has no wire name. It
    // does not specialise `RecordInfo`, so the type is not described as an object with members.
    static constexpr std::string_view name = "Clients";
    static constexpr std::string_view doc = " The running game clients, sent whenever one starts or exits.";
    static constexpr auto inner = &Clients::clients;
};

// One saved account as the front end shows it.
struct Account {
    std::string user;
    // Part of the account's identity: each environment has its own profile, so the same user name
    // can appear once under production and again under a test server.
    Environment env = Environment::Production;
    // Empty until a login has shown the id, so unknown is never confused with an id of 0.
    std::optional<std::uint32_t> account_id;
    // Independent of `online`: a password can be stored with no session open, and a session can be
    // open with no password stored.
    bool remembered = false;
    bool online = false;

    friend bool operator==(const Account&, const Account&) = default;
};

template <> struct RecordInfo<Account> {
    static constexpr std::string_view name = "Account";
    static constexpr std::string_view doc = " One saved account as the UI shows it.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("user", &Account::user, " The username."),
        member(
            "env", &Account::env,
            " The environment the account belongs to; choosing the account switches\n the launcher there."),
        member("accountId", &Account::account_id, " The account id, once a login showed it."),
        member("remembered", &Account::remembered, " Whether the Credential Manager holds its password."),
        member("online", &Account::online, " Whether a portal session is open for it."),
    };
};

// One world of a signed-in account.
struct WorldRow {
    // Identifies the row. Match worlds by this field and not by `name`, which is a label for
    // display.
    std::string host;
    std::string name;
    std::string region;
    std::string group;
    // Separate from `visited`: a world can be selected without having been played, and a played
    // world need not be the selected one.
    bool active = false;
    bool visited = false;

    friend bool operator==(const WorldRow&, const WorldRow&) = default;
};

template <> struct RecordInfo<WorldRow> {
    static constexpr std::string_view name = "WorldRow";
    static constexpr std::string_view doc = " One world row.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("host", &WorldRow::host, " The world's portal host, its id."),
        member("name", &WorldRow::name, " The display name."),
        member("region", &WorldRow::region, " The location label."),
        member("group", &WorldRow::group, " The section, like `PVE`."),
        member("active", &WorldRow::active, " Whether it is the account's selected world."),
        member("visited", &WorldRow::visited, " Whether the account has played there."),
    };
};

// A server's round trip.
struct Ping {
    std::string host;
    // Empty means that no time could be obtained, which differs from a measured 0.
    std::optional<std::uint32_t> ms;
    // Says how to read `ms`: 35 with true was answered by the game server, 35 with false is an
    // estimate from the region. Without a value in `ms` there is no time for it to qualify.
    bool exact = false;

    friend bool operator==(const Ping&, const Ping&) = default;
};

template <> struct RecordInfo<Ping> {
    static constexpr std::string_view name = "Ping";
    static constexpr std::string_view doc = " A server's round trip.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("host", &Ping::host, " The server's portal host."),
        member("ms", &Ping::ms, " The round trip in milliseconds, or `None` when it could not be measured."),
        member("exact", &Ping::exact,
               " Whether the game server itself answered; otherwise `ms` is estimated\n from the server's "
               "region."),
    };
};

// What the front end shows when it opens.
struct Bootstrap {
    std::string version;
    Settings settings;
    // The names also occur in `settings.profiles`. These rows add what the front end needs to
    // show, such as whether a password is remembered and a session is open.
    std::vector<Account> accounts;
    // A list and not a set, because its order is the display order and has to survive the trip.
    std::vector<Environment> environments;
    // The same type as the payload of the "prep" event, so the opening state and later updates can
    // be handled alike.
    Prep prep;

    // Needs an equality operator on every nested record. Removing the one from `Account` or
    // `Prep`, for example, would leave this one deleted.
    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

template <> struct RecordInfo<Bootstrap> {
    static constexpr std::string_view name = "Bootstrap";
    static constexpr std::string_view doc = " What the launcher shows when it opens.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("version", &Bootstrap::version, " The launcher version."),
        member("settings", &Bootstrap::settings, " The preferences."),
        member("accounts", &Bootstrap::accounts, " The saved accounts."),
        member("environments", &Bootstrap::environments, " Every environment, in display order."),
        member("prep", &Bootstrap::prep, " The latest preparation state."),
    };
};

// One attribute of the graphics element of the game's settings file.
struct GameOption {
    std::string name;
    // Kept as text so that it can go back as it was: "1.300000" read as a number and written again
    // could come out as 1.3.
    std::string value;

    friend bool operator==(const GameOption&, const GameOption&) = default;
};

template <> struct RecordInfo<GameOption> {
    static constexpr std::string_view name = "GameOption";
    static constexpr std::string_view doc = " One option of the game's settings file.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("name", &GameOption::name, " The attribute name, like `shadowquality`."),
        member("value", &GameOption::value, " Its value as the file holds it, like `2` or `1.300000`."),
    };
};

// The game's graphics options; no list before the game saved settings (which differs from an empty one).
struct Graphics {
    // Three cases must stay apart: unset when the game has saved no settings, an empty list when
    // it saved none of these options, and a filled list in file order.
    std::optional<std::vector<GameOption>> options;
    bool running = false;

    friend bool operator==(const Graphics&, const Graphics&) = default;
};

template <> struct RecordInfo<Graphics> {
    static constexpr std::string_view name = "Graphics";
    static constexpr std::string_view doc = " The game's graphics options for the current environment.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("options", &Graphics::options,
               " The options in file order; `None` before the game saved settings."),
        member("running", &Graphics::running,
               " Whether a client of this environment runs (changes would be lost)."),
    };
};

// Where the game's own settings stand.
struct GameSettings {
    // The three flags are independent. For example, `official` true with the other two false
    // describes settings that could be imported, none in place yet and no offer made so far.
    bool official = false;
    bool here = false;
    bool offered = false;

    friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

template <> struct RecordInfo<GameSettings> {
    static constexpr std::string_view name = "GameSettings";
    static constexpr std::string_view doc = " Where the game's own settings stand.";
    static constexpr bool default_fields = false;
    static constexpr auto members = std::tuple{
        member("official", &GameSettings::official,
               " Whether the official launcher's game folder has settings to import."),
        member("here", &GameSettings::here,
               " Whether the current environment's game folder has settings already."),
        member("offered", &GameSettings::offered, " Whether the launcher already offered the import."),
    };
};

// What an import brought over.
struct Imported {
    // Independent of the count below: false with 3 characters means that only layouts came along,
    // and the default state, false with 0, means that nothing did.
    bool settings = false;
    std::uint32_t characters = 0;

    friend bool operator==(const Imported&, const Imported&) = default;
};

template <> struct RecordInfo<Imported> {
    static constexpr std::string_view name = "Imported";
    static constexpr std::string_view doc = " What an import brought over.";
    static constexpr bool default_fields = false;
    // The wire name "settings" stands for a bool here, while in `Bootstrap` the same name holds
    // the whole preferences record.
    static constexpr auto members = std::tuple{
        member("settings", &Imported::settings,
               " Whether the settings file (graphics, sound, keys) came along."),
        member("characters", &Imported::characters, " How many character layouts came along."),
    };
};

} // namespace tovrin_launcher::dto
