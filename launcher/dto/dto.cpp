/*
 * Converts the launcher's records to JSON for the page and reads settings, windows, profiles,
 * scopes and game options back. The to_json overloads build on one another, so converting a record
 * pulls in its nested ones, and dump makes the text. The readers are templates over the JSON type,
 * wrapped near the end for nlohmann::json and Json; they stop at the first error and return it as
 * text, and walking members in name order makes that choice predictable. Only SpeedMeter and the
 * capturing sink keep state between calls, the sink's behind a mutex.
 */
#include "launcher/dto/dto.hpp"

#include "core/wire/reader_error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tovrin_launcher::dto {

namespace reader_error = tovrin_core::wire;
namespace env = tovrin_core::env;
namespace portal = tovrin_core::portal;
namespace scope = tovrin_core::scope;

namespace {

// Indexed by the numeric value of Window::Mode: mode_name casts a mode to a position and
// mode_from_name casts a position back, so the order here must follow the enumeration.
constexpr std::array<std::string_view, 3> kModeNames{"compact", "windowed", "fullscreen"};
// Indexed by the value of Stage. The size comes from all_stages, so a stage added there needs its
// name here too: a missing one would leave an empty text at the end without a compile error.
constexpr std::array<std::string_view, all_stages.size()> kStageNames{
    "connecting", "installing", "indexing", "required", "optional", "loose", "ready", "paused", "failed"};

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json optional_u32(const std::optional<std::uint32_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// ------------------------------------------------------------------------------------ reader helpers

using Error = std::string;
template <class T> using Read = std::expected<T, Error>;

std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

// The members of an object in the byte order of their names, the order in which a reader of a parsed
// value meets them.
template <class J> std::vector<std::pair<std::string, const J*>> sorted_members(const J& object) {
    // Each pair copies the name but only points at the member, so the object must outlive the list
    // and stay unchanged while it is used.
    std::vector<std::pair<std::string, const J*>> members;
    for (auto it = object.begin(); it != object.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
    }
    // The order decides which of several bad members is reported. Strings compare by unsigned
    // bytes, so upper case sorts before lower case and "accountIds" before "accounts".
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

template <class J> Read<std::string> read_string(const J& value) {
    if (!value.is_string()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a string"));
    }
    return value.template get<std::string>();
}

template <class J> Read<bool> read_bool(const J& value) {
    if (!value.is_boolean()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a boolean"));
    }
    return value.template get<bool>();
}

// A whole number in 0 ..= max; `expected` names the width ("u8", "u16", "u32").
template <class J>
Read<std::uint64_t> read_unsigned(const J& value, std::uint64_t max, std::string_view expected) {
    // A parsed whole number without a sign is stored as unsigned, while one assigned from a signed
    // C++ integer is stored as signed, so both kinds are accepted. A float such as 3.0 is neither
    // and ends in the type error at the bottom.
    if (value.is_number_unsigned()) {
        const auto n = value.template get<std::uint64_t>();
        if (n > max) {
            return std::unexpected("invalid value: " + reader_error::json_kind(value) + ", expected " +
                                   std::string(expected));
        }
        return n;
    }
    if (value.is_number_integer()) {
        const auto n = value.template get<std::int64_t>();
        // The sign is tested first, so the cast only meets non-negative numbers: with max 255, -1
        // fails the first test and 256 the second.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) {
            return std::unexpected("invalid value: " + reader_error::json_kind(value) + ", expected " +
                                   std::string(expected));
        }
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(reader_error::invalid_json_type(value, expected));
}

// A unit variant of an enumeration: its name as a string, or an object {name: null}.
template <class E, class J, class FromName> Read<E> read_unit_enum(const J& value, FromName from_name) {
    if (value.is_string()) {
        return from_name(value.template get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // The count is checked before begin() is dereferenced, so an empty object is refused here.
        if (value.size() != 1) {
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        }
        const auto it = value.begin();
        auto variant = from_name(it.key());
        // The name is judged before its content: an object with an unknown name and a content
        // other than null reports the name.
        if (!variant) {
            return variant;
        }
        if (!it.value().is_null()) {
            return std::unexpected(reader_error::invalid_json_type(it.value(), "unit variant"));
        }
        return variant;
    }
    return std::unexpected(reader_error::invalid_json_type(value, "string or map"));
}

// This reader and the two after it differ only in the name lookup, whose error text is passed on
// unchanged.
template <class J> Read<Environment> read_environment(const J& value) {
    return read_unit_enum<Environment>(value,
                                       [](std::string_view n) { return env::environment_from_name(n); });
}
template <class J> Read<Lang> read_lang(const J& value) {
    return read_unit_enum<Lang>(value, [](std::string_view n) { return portal::lang_from_code(n); });
}
template <class J> Read<Scope> read_scope(const J& value) {
    return read_unit_enum<Scope>(value, [](std::string_view n) { return scope::scope_from_name(n); });
}

// The position of the name is the value of the mode: "windowed" is found at 1 and becomes the mode
// with value 1. The comparison is exact, so "Windowed" is an unknown variant.
Read<Window::Mode> mode_from_name(std::string_view text) {
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == text) {
            return static_cast<Window::Mode>(i);
        }
    }
    return std::unexpected(reader_error::unknown_variant(text, kModeNames));
}

// Stricter than read_unit_enum: the mode must be a plain string, and {"windowed": null} is
// refused.
template <class J> Read<Window::Mode> read_mode(const J& value) {
    if (!value.is_string()) {
        return std::unexpected(reader_error::invalid_json_type(value, "variant identifier"));
    }
    return mode_from_name(value.template get_ref<const std::string&>());
}

// Takes an object such as {"mode":"windowed","width":1280,"height":720} or an array such as
// ["windowed",1280,720]. Both forms read the mode first, because it decides whether a size is
// needed at all.
template <class J> Read<Window> read_window(const J& value) {
    if (value.is_object()) {
        const auto mode_it = value.find("mode");
        if (mode_it == value.end()) {
            return std::unexpected(missing_field("mode"));
        }
        auto mode = read_mode(*mode_it);
        if (!mode) {
            return std::unexpected(mode.error());
        }
        // For the other modes the size is neither required nor looked at:
        // {"mode":"compact","width":"x"} is accepted and gives 0 by 0.
        if (*mode != Window::Mode::Windowed) {
            return Window{*mode, 0, 0};
        }
        // Optionals tell a missing member from a given 0, which passes the range check.
        std::optional<std::uint16_t> width;
        std::optional<std::uint16_t> height;
        // Since "height" sorts before "width", a bad height is the one reported when both are bad.
        // Members with other names are skipped, "mode" among them, as it has been read already.
        for (const auto& [key, member] : sorted_members(value)) {
            if (key != "width" && key != "height") {
                continue;
            }
            auto n = read_unsigned(*member, 65535, "u16");
            if (!n) {
                return std::unexpected(n.error());
            }
            (key == "width" ? width : height) = static_cast<std::uint16_t>(*n);
        }
        if (!width) {
            return std::unexpected(missing_field("width"));
        }
        if (!height) {
            return std::unexpected(missing_field("height"));
        }
        return Window::windowed(*width, *height);
    }
    if (value.is_array()) {
        if (value.empty()) {
            return std::unexpected(missing_field("mode"));
        }
        auto mode = read_mode(value.at(0));
        if (!mode) {
            return std::unexpected(mode.error());
        }
        // As in the object form, whatever follows such a mode is ignored, even surplus elements.
        if (*mode != Window::Mode::Windowed) {
            return Window{*mode, 0, 0};
        }
        // Counts the elements after the mode, and the length errors below use this number:
        // ["windowed",800] reports length 1, not 2.
        const std::size_t rest = value.size() - 1;
        std::uint16_t size[2] = {0, 0};
        // The elements are read before their number is judged, so ["windowed","x"] reports the
        // wrong type and not the missing height.
        for (std::size_t i = 0; i < std::min<std::size_t>(rest, 2); ++i) {
            auto n = read_unsigned(value.at(i + 1), 65535, "u16");
            if (!n) {
                return std::unexpected(n.error());
            }
            size[i] = static_cast<std::uint16_t>(*n);
        }
        if (rest < 2) {
            return std::unexpected(invalid_length(rest, "struct variant Window::Windowed with 2 elements"));
        }
        if (rest > 2) {
            return std::unexpected(invalid_length(rest, "fewer elements in array"));
        }
        return Window::windowed(size[0], size[1]);
    }
    return std::unexpected(reader_error::invalid_json_type(value, "internally tagged enum Window"));
}

// One element that is not a string fails the whole list. Otherwise order and duplicates are kept.
template <class J> Read<std::vector<std::string>> read_string_list(const J& value) {
    if (!value.is_array()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a sequence"));
    }
    std::vector<std::string> out;
    for (const auto& element : value) {
        auto text = read_string(element);
        if (!text) {
            return std::unexpected(text.error());
        }
        out.push_back(*std::move(text));
    }
    return out;
}

// Fails as a whole on the first id that is negative, fractional or above 4294967295. Null is no
// substitute for an empty map.
template <class J> Read<std::map<std::string, std::uint32_t>> read_id_map(const J& value) {
    if (!value.is_object()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a map"));
    }
    std::map<std::string, std::uint32_t> out;
    for (const auto& [key, member] : sorted_members(value)) {
        auto n = read_unsigned(*member, kU32Max, "u32");
        if (!n) {
            return std::unexpected(n.error());
        }
        out.emplace(key, static_cast<std::uint32_t>(*n));
    }
    return out;
}

template <class J> Read<std::map<std::string, std::string>> read_text_map(const J& value) {
    if (!value.is_object()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a map"));
    }
    std::map<std::string, std::string> out;
    for (const auto& [key, member] : sorted_members(value)) {
        auto text = read_string(*member);
        if (!text) {
            return std::unexpected(text.error());
        }
        out.emplace(key, *std::move(text));
    }
    return out;
}

// Null is a success without a text. The result thus has two layers: the expected tells whether the
// value could be read, the optional whether there was a text.
template <class J> Read<std::optional<std::string>> read_optional_text(const J& value) {
    if (value.is_null()) {
        return std::optional<std::string>{};
    }
    auto text = read_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::optional<std::string>(*std::move(text));
}

// Profile fields in declaration order; index 0 to 4.
constexpr std::array<std::string_view, 5> kProfileFields{"accounts", "accountIds", "lastAccount", "lastWorld",
                                                         "gameServers"};

template <class J>
std::expected<void, Error> read_profile_field(Profile& profile, std::size_t field, const J& value) {
    // The field is a position in kProfileFields, found by name or taken from an array index, so
    // the cases must keep the order of that list. Both callers stay below its size, which leaves
    // index 4 for the default branch.
    switch (field) {
    case 0: {
        auto list = read_string_list(value);
        if (!list) {
            return std::unexpected(list.error());
        }
        profile.accounts = *std::move(list);
        return {};
    }
    case 1: {
        auto ids = read_id_map(value);
        if (!ids) {
            return std::unexpected(ids.error());
        }
        profile.account_ids = *std::move(ids);
        return {};
    }
    case 2:
    // The two optional texts share one reader, and the position picks the member that receives the
    // result.
    case 3: {
        auto text = read_optional_text(value);
        if (!text) {
            return std::unexpected(text.error());
        }
        (field == 2 ? profile.last_account : profile.last_world) = *std::move(text);
        return {};
    }
    default: {
        auto servers = read_text_map(value);
        if (!servers) {
            return std::unexpected(servers.error());
        }
        profile.game_servers = *std::move(servers);
        return {};
    }
    }
}

// No field is required: {} and [] both give a default Profile, and members with unknown names are
// skipped. A field that is present must still have the right type.
template <class J> Read<Profile> read_profile(const J& value) {
    Profile profile;
    if (value.is_object()) {
        for (const auto& [key, member] : sorted_members(value)) {
            const auto it = std::find(kProfileFields.begin(), kProfileFields.end(), key);
            if (it == kProfileFields.end()) {
                continue;
            }
            if (auto read = read_profile_field(profile, static_cast<std::size_t>(it - kProfileFields.begin()),
                                               *member);
                !read) {
                return std::unexpected(read.error());
            }
        }
        return profile;
    }
    if (value.is_array()) {
        // Elements go to fields by position: [["u1"],{"u1":7}] fills the accounts and their ids
        // and leaves the other three fields at their defaults. The smaller of the two sizes keeps
        // both the element and the field number in range.
        for (std::size_t i = 0; i < std::min(value.size(), kProfileFields.size()); ++i) {
            if (auto read = read_profile_field(profile, i, value.at(i)); !read) {
                return std::unexpected(read.error());
            }
        }
        // Checked after the known positions were read, so a bad element is reported ahead of a
        // surplus one.
        if (value.size() > kProfileFields.size()) {
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        }
        return profile;
    }
    return std::unexpected(reader_error::invalid_json_type(value, "struct Profile"));
}

template <class J> Read<Profiles> read_profiles(const J& value) {
    if (!value.is_object()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a map"));
    }
    Profiles out;
    for (const auto& [key, member] : sorted_members(value)) {
        auto environment = env::environment_from_name(key);
        // Unlike an unknown member inside a profile, an unknown environment fails the whole map.
        if (!environment) {
            return std::unexpected(environment.error());
        }
        auto profile = read_profile(*member);
        if (!profile) {
            return std::unexpected(profile.error());
        }
        // Should two names lead to the same environment, the one later in byte order replaces the
        // earlier.
        out.insert_or_assign(*environment, *std::move(profile));
    }
    return out;
}

template <class J>
std::expected<void, Error> read_settings_field(Settings& settings, std::size_t field, const J& value) {
    // Stores a reader's result in its field, or passes its error on and leaves the field
    // untouched. Being generic, it serves each field whose reader yields a type that can be
    // assigned directly.
    const auto assign = [](auto& target, auto read) -> std::expected<void, Error> {
        if (!read) {
            return std::unexpected(read.error());
        }
        target = *std::move(read);
        return {};
    };
    // The case numbers are positions in kSettingsFields, so a change to that list needs the same
    // change here. The default branch takes whatever follows position 8.
    switch (field) {
    case 0:
        return assign(settings.content_root, read_string(value));
    case 1:
        return assign(settings.env, read_environment(value));
    case 2:
        return assign(settings.lang, read_lang(value));
    case 3:
        return assign(settings.scope, read_scope(value));
    // Handled apart because the reader yields 64 bits. The limit of 255 makes the narrowing
    // lossless: 255 is stored as it is and 256 is refused.
    case 4: {
        auto read = read_unsigned(value, 255, "u8");
        if (!read) {
            return std::unexpected(read.error());
        }
        settings.parallel = static_cast<std::uint8_t>(*read);
        return {};
    }
    case 5:
        return assign(settings.window, read_window(value));
    case 6:
        return assign(settings.fast_streaming, read_bool(value));
    case 7:
        return assign(settings.hide_on_launch, read_bool(value));
    case 8:
        return assign(settings.profiles, read_profiles(value));
    default:
        return assign(settings.import_offered, read_bool(value));
    }
}

// Settings must be complete, unlike a profile, in which fields may be left out. They come as an
// object with named members or as an array in the order of kSettingsFields.
template <class J> Read<Settings> read_settings(const J& value) {
    Settings settings;
    if (value.is_object()) {
        // A field left at its default looks the same as one that was given that value, so the
        // fields read are marked apart.
        std::array<bool, kSettingsFields.size()> seen{};
        for (const auto& [key, member] : sorted_members(value)) {
            const auto it = std::find(kSettingsFields.begin(), kSettingsFields.end(), key);
            // Members with unknown names are passed over without an error.
            if (it == kSettingsFields.end()) {
                continue;
            }
            const auto field = static_cast<std::size_t>(it - kSettingsFields.begin());
            if (auto read = read_settings_field(settings, field, *member); !read) {
                return std::unexpected(read.error());
            }
            seen[field] = true;
        }
        // Runs only after the present members were read, so a bad member is reported before a
        // missing one. Of several missing fields, the first in the order of kSettingsFields is
        // named, not the first in byte order.
        for (std::size_t field = 0; field < kSettingsFields.size(); ++field) {
            if (!seen[field]) {
                return std::unexpected(missing_field(kSettingsFields[field]));
            }
        }
        return settings;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < std::min(value.size(), kSettingsFields.size()); ++i) {
            if (auto read = read_settings_field(settings, i, value.at(i)); !read) {
                return std::unexpected(read.error());
            }
        }
        // The array form has no optional tail: one that is too short fails even if each of its
        // elements was readable.
        if (value.size() < kSettingsFields.size()) {
            return std::unexpected(invalid_length(value.size(), "struct Settings with 10 elements"));
        }
        if (value.size() > kSettingsFields.size()) {
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        }
        return settings;
    }
    return std::unexpected(reader_error::invalid_json_type(value, "struct Settings"));
}

// Takes {"name":"x","value":"1"} or ["x","1"]. The value has to be text as well: the number 1 in
// its place is refused.
template <class J> Read<GameOption> read_option(const J& value) {
    if (value.is_object()) {
        std::optional<std::string> name;
        std::optional<std::string> text;
        // The name is read ahead of the value whatever their order in the object, so its error
        // comes first. Other members are skipped.
        for (const auto& [key, member] : sorted_members(value)) {
            if (key != "name" && key != "value") {
                continue;
            }
            auto read = read_string(*member);
            if (!read) {
                return std::unexpected(read.error());
            }
            (key == "name" ? name : text) = *std::move(read);
        }
        if (!name) {
            return std::unexpected(missing_field("name"));
        }
        if (!text) {
            return std::unexpected(missing_field("value"));
        }
        return GameOption{*std::move(name), *std::move(text)};
    }
    if (value.is_array()) {
        std::string parts[2];
        for (std::size_t i = 0; i < std::min<std::size_t>(value.size(), 2); ++i) {
            auto read = read_string(value.at(i));
            if (!read) {
                return std::unexpected(read.error());
            }
            parts[i] = *std::move(read);
        }
        // The parts start out as empty strings, so this check is what keeps a half-filled option
        // from being returned as complete.
        if (value.size() < 2) {
            return std::unexpected(invalid_length(value.size(), "struct GameOption with 2 elements"));
        }
        if (value.size() > 2) {
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        }
        return GameOption{std::move(parts[0]), std::move(parts[1])};
    }
    return std::unexpected(reader_error::invalid_json_type(value, "struct GameOption"));
}

// All or nothing: the first bad option fails the list. Repeated names are not merged, and the
// order stays as given.
template <class J> Read<std::vector<GameOption>> read_options(const J& value) {
    if (!value.is_array()) {
        return std::unexpected(reader_error::invalid_json_type(value, "a sequence"));
    }
    std::vector<GameOption> out;
    for (const auto& element : value) {
        auto option = read_option(element);
        if (!option) {
            return std::unexpected(option.error());
        }
        out.push_back(*std::move(option));
    }
    return out;
}

} // namespace

// ------------------------------------------------------------------------------------------- names

std::string_view mode_name(Window::Mode mode) {
    // at() throws std::out_of_range for a value that has no name, where plain indexing would read
    // past the array.
    return kModeNames.at(static_cast<std::size_t>(mode));
}

std::string_view stage_name(Stage stage) {
    return kStageNames.at(static_cast<std::size_t>(stage));
}

bool stage_can_play(Stage stage) {
    // Paused counts as playable whatever work was interrupted, since only the stage itself is
    // looked at here.
    return stage == Stage::Optional || stage == Stage::Loose || stage == Stage::Ready ||
           stage == Stage::Paused;
}

// ------------------------------------------------------------------------------------------ counters

std::uint32_t mirror_kib_per_sec(std::uint64_t speed_key) {
    return kib_saturating(speed_key);
}

std::uint32_t kib_saturating(std::uint64_t bytes) {
    // Dividing and limiting happen in 64 bits, so the cast has nothing to cut off: 1536 bytes give
    // 1, and 5 TiB, which would be 5368709120 KiB, give 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 1024, kU32Max));
}

// The total is raised to what is done when it lags behind, so done never exceeds it: 5120 bytes
// done of 3072 become 5 of 5 KiB.
Progress progress_from_counts(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint32_t files_done,
                              std::uint32_t files_total, std::uint32_t linked, std::uint32_t failed,
                              std::uint32_t kib_per_sec) {
    return Progress{kib_saturating(bytes_done),
                    kib_saturating(std::max(bytes_total, bytes_done)),
                    files_done,
                    files_total,
                    linked,
                    failed,
                    kib_per_sec};
}

// Sets the baseline for the next sample, so bytes that were already counted do not show up as
// speed. The average starts at 0 and therefore climbs over several samples.
void SpeedMeter::reset(std::uint64_t bytes_done) {
    smoothed_ = 0.0;
    last_bytes_ = bytes_done;
}

std::uint32_t SpeedMeter::sample(std::uint64_t bytes_done, double seconds_since_last) {
    // A counter that went back counts as no growth, because the unsigned difference would wrap to
    // a huge number. The baseline still follows it down, so the next growth is measured from the
    // lower value.
    const std::uint64_t grown = bytes_done > last_bytes_ ? bytes_done - last_bytes_ : 0;
    last_bytes_ = bytes_done;
    // Growth counts in whole KiB and the remainder is not carried over, as the baseline has
    // already moved: 2500 bytes count as 2.
    const double kib = static_cast<double>(kib_saturating(grown));
    // NaN and negative spans count as the shortest span.
    const double seconds = seconds_since_last >= 0.001 ? seconds_since_last : 0.001;
    // Each sample weighs 0.3 and the history 0.7. From 0, a growth of 1024 KiB in 0.5 seconds is
    // 2048 KiB/s and gives 614.4, answered as 614; the same growth again gives 430.08 + 614.4 =
    // 1044.48, answered as 1044. The unrounded average is kept, so rounding errors do not add up.
    smoothed_ = 0.7 * smoothed_ + 0.3 * (kib / seconds);
    const double rounded = std::round(smoothed_); // halves away from zero
    // The negated test would send a NaN here too, which the cast below could not convert.
    if (!(rounded > 0.0)) {
        return 0;
    }
    // Converting a double beyond the range of the target type is undefined, so the limit comes
    // before the cast. It applies to the answer only, not to the stored average.
    if (rounded >= static_cast<double>(kU32Max)) {
        return kU32Max;
    }
    return static_cast<std::uint32_t>(rounded);
}

// ------------------------------------------------------------------------------------------------ JSON

void to_json(Json& json, const Window& window) {
    json = Json::object();
    json["mode"] = mode_name(window.mode);
    // The size is written for this mode only. read_window does not ask for it in the others, so
    // each form written here can be read back.
    if (window.mode == Window::Mode::Windowed) {
        json["width"] = window.width;
        json["height"] = window.height;
    }
}

void to_json(Json& json, const Profile& profile) {
    json = Json::object();
    json["accounts"] = profile.accounts;
    // Starting from an object writes an empty map as {}. A Json that was never given a member
    // would stay null, which read_id_map refuses.
    Json ids = Json::object();
    for (const auto& [user, id] : profile.account_ids) {
        ids[user] = id;
    }
    json["accountIds"] = std::move(ids);
    json["lastAccount"] = optional_text(profile.last_account);
    json["lastWorld"] = optional_text(profile.last_world);
    Json servers = Json::object();
    for (const auto& [host, address] : profile.game_servers) {
        servers[host] = address;
    }
    json["gameServers"] = std::move(servers);
}

// Writes just the environments that are in the map. read_profiles looks the names up again with
// environment_from_name, so they must be ones it knows.
Json serialize_profiles(const Profiles& profiles) {
    Json json = Json::object();
    for (const auto& [environment, profile] : profiles) {
        json[std::string(env::name(environment))] = profile;
    }
    return json;
}

// The member names must match kSettingsFields: read_settings skips a name it does not know and
// then reports the field as missing.
void to_json(Json& json, const Settings& settings) {
    json = Json::object();
    json["contentRoot"] = settings.content_root;
    json["env"] = settings.env;
    json["lang"] = settings.lang;
    json["scope"] = settings.scope;
    json["parallel"] = settings.parallel;
    json["window"] = settings.window;
    json["fastStreaming"] = settings.fast_streaming;
    json["hideOnLaunch"] = settings.hide_on_launch;
    // Built by hand because the keys are enumeration values: the library turns a map whose keys
    // are not strings into an array of pairs, not into an object.
    json["profiles"] = serialize_profiles(settings.profiles);
    json["importOffered"] = settings.import_offered;
}

void to_json(Json& json, Stage stage) {
    json = stage_name(stage);
}

void to_json(Json& json, const Mirror& mirror) {
    json = Json::object();
    json["host"] = mirror.host;
    json["kibPerSec"] = mirror.kib_per_sec;
}

void to_json(Json& json, const Prep& prep) {
    json = Json::object();
    json["env"] = prep.env;
    json["stage"] = prep.stage;
    // Both branches have to be of type Json. An absent mirror is written as null, so the member
    // itself is there in either case.
    json["mirror"] = prep.mirror ? Json(*prep.mirror) : Json(nullptr);
    json["error"] = optional_text(prep.error);
    // Written as stored, without a comparison with the stage: whoever fills the record decides it,
    // for example through stage_can_play.
    json["canPlay"] = prep.can_play;
}

void to_json(Json& json, const Progress& progress) {
    json = Json::object();
    json["kibDone"] = progress.kib_done;
    json["kibTotal"] = progress.kib_total;
    json["filesDone"] = progress.files_done;
    json["filesTotal"] = progress.files_total;
    json["linked"] = progress.linked;
    json["failed"] = progress.failed;
    json["kibPerSec"] = progress.kib_per_sec;
}

void to_json(Json& json, const Notice& notice) {
    json = Json::object();
    json["error"] = notice.error;
    json["text"] = notice.text;
}

void to_json(Json& json, const Client& client) {
    json = Json::object();
    json["pid"] = client.pid;
    json["user"] = client.user;
    json["world"] = client.world;
    json["worldName"] = client.world_name;
    json["env"] = client.env;
    json["started"] = client.started;
}

// The record becomes the bare array, with no object around it, the same shape that
// serialize_client writes.
void to_json(Json& json, const Clients& clients) {
    json = Json::array();
    for (const Client& client : clients.clients) {
        json.push_back(client);
    }
}

void to_json(Json& json, const Account& account) {
    json = Json::object();
    json["user"] = account.user;
    json["env"] = account.env;
    json["accountId"] = optional_u32(account.account_id);
    json["remembered"] = account.remembered;
    json["online"] = account.online;
}

void to_json(Json& json, const WorldRow& row) {
    json = Json::object();
    json["host"] = row.host;
    json["name"] = row.name;
    json["region"] = row.region;
    json["group"] = row.group;
    json["active"] = row.active;
    json["visited"] = row.visited;
}

void to_json(Json& json, const Ping& ping) {
    json = Json::object();
    json["host"] = ping.host;
    // A ping without a time is written as null, which stays distinct from 0.
    json["ms"] = optional_u32(ping.ms);
    json["exact"] = ping.exact;
}

void to_json(Json& json, const Bootstrap& bootstrap) {
    json = Json::object();
    json["version"] = bootstrap.version;
    json["settings"] = bootstrap.settings;
    // Starting as an array makes an empty list [] and not null; the environments below are built
    // the same way.
    Json accounts = Json::array();
    for (const Account& account : bootstrap.accounts) {
        accounts.push_back(account);
    }
    json["accounts"] = std::move(accounts);
    Json environments = Json::array();
    for (const Environment environment : bootstrap.environments) {
        environments.push_back(environment);
    }
    json["environments"] = std::move(environments);
    json["prep"] = bootstrap.prep;
}

void to_json(Json& json, const GameOption& option) {
    json = Json::object();
    json["name"] = option.name;
    json["value"] = option.value;
}

void to_json(Json& json, const Graphics& graphics) {
    json = Json::object();
    // Two cases the page can tell apart: null when there are no options at all, [] when the list
    // is there but has no entries.
    if (graphics.options) {
        Json options = Json::array();
        for (const GameOption& option : *graphics.options) {
            options.push_back(option);
        }
        json["options"] = std::move(options);
    } else {
        json["options"] = nullptr;
    }
    json["running"] = graphics.running;
}

void to_json(Json& json, const GameSettings& game_settings) {
    json = Json::object();
    json["official"] = game_settings.official;
    json["here"] = game_settings.here;
    json["offered"] = game_settings.offered;
}

void to_json(Json& json, const Imported& imported) {
    json = Json::object();
    json["settings"] = imported.settings;
    json["characters"] = imported.characters;
}

std::string dump(const Json& json) {
    // The -1 keeps everything on one line, and false leaves characters beyond ASCII as UTF-8. With
    // replace, invalid UTF-8 becomes U+FFFD, where the library's default handler would throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends to the text and keeps what it already holds, as do the three serialize functions that
// follow; a caller that reuses a buffer has to clear it first.
void serialize_settings(const Settings& settings, std::string& out) {
    out += dump(Json(settings));
}

void serialize_prep(const Prep& prep, std::string& out) {
    out += dump(Json(prep));
}

// Takes the whole list despite the singular name and writes [] when it has no entries.
void serialize_client(const std::vector<Client>& clients, std::string& out) {
    Json json = Json::array();
    for (const Client& client : clients) {
        json.push_back(client);
    }
    out += dump(json);
}

void serialize_account(const std::vector<Account>& accounts, std::string& out) {
    Json json = Json::array();
    for (const Account& account : accounts) {
        json.push_back(account);
    }
    out += dump(json);
}

// ------------------------------------------------------------------------------------------- readers

std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& value) {
    // The templates above are local to this file. Each pair of overloads here opens one of them to
    // both JSON types, so a caller can pass either without converting it, and the rules and error
    // texts are the same.
    return read_settings(value);
}
std::expected<Settings, std::string> read_settings_arg(const Json& value) {
    return read_settings(value);
}
std::expected<Window, std::string> read_window_arg(const nlohmann::json& value) {
    return read_window(value);
}
std::expected<Window, std::string> read_window_arg(const Json& value) {
    return read_window(value);
}
std::expected<Profiles, std::string> read_profiles_arg(const nlohmann::json& value) {
    return read_profiles(value);
}
std::expected<Profiles, std::string> read_profiles_arg(const Json& value) {
    return read_profiles(value);
}
std::expected<Scope, std::string> read_scope_content(const nlohmann::json& value) {
    return read_scope(value);
}
std::expected<Scope, std::string> read_scope_content(const Json& value) {
    return read_scope(value);
}
std::expected<GameOption, std::string> read_game_option(const nlohmann::json& value) {
    return read_option(value);
}
std::expected<GameOption, std::string> read_game_option(const Json& value) {
    return read_option(value);
}
std::expected<std::vector<GameOption>, std::string> read_game_options(const nlohmann::json& value) {
    return read_options(value);
}
std::expected<std::vector<GameOption>, std::string> read_game_options(const Json& value) {
    return read_options(value);
}

// The library's parser accepts a repeated name without an error and keeps a single value, so the
// finished value no longer shows it. The names are therefore watched through a callback while the
// text is parsed.
std::expected<Json, std::string> parse_json_unique(std::string_view text) {
    // One set of names for each object still open, the innermost last. A name may thus return at
    // another level or in a sibling: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::key:
            // insert reports false in second when the name is already in the set. Only the first
            // duplicate of the text is remembered, and parsing goes on after it.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                !duplicate) {
                duplicate = parsed.get<std::string>();
            }
            break;
        case Json::parse_event_t::object_end:
            // Closing an object drops its names, which makes the enclosing object's set the
            // current one again.
            if (!open_objects.empty()) {
                open_objects.pop_back();
            }
            break;
        default:
            break;
        }
        // Returning true keeps the element; false would make the parser discard it from the
        // result.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text, track);
    } catch (const Json::exception& error) {
        // The parser reports bad syntax by throwing; it is turned into an error value here, like
        // the failures of the readers.
        return std::unexpected(std::string(error.what()));
    }
    // Looked at only once the parse has succeeded, so a syntax error later in the text takes
    // precedence over a duplicate before it.
    if (duplicate) {
        return std::unexpected("duplicate field `" + *duplicate + "`");
    }
    return value;
}

// -------------------------------------------------------------------------------------------- events

std::expected<void, std::string> emit_notice(EventSink& sink, const Notice& notice) {
    return emit_event(sink, notice);
}

CapturingEventSink::CapturingEventSink() {
    events::register_events(registry_);
}

std::expected<void, std::string> CapturingEventSink::emit(std::string_view name, std::string payload) {
    std::lock_guard lock(mutex_);
    // A set failure is answered before anything is stored, so a refused event does not appear in
    // sent().
    if (error_) {
        return std::unexpected(*error_);
    }
    sent_.push_back(Sent{std::string(name), std::move(payload)});
    return {};
}

// With a text, later calls of emit fail with it until an empty optional is passed. Events captured
// before stay in the list.
void CapturingEventSink::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<CapturingEventSink::Sent> CapturingEventSink::sent() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller can walk through it while other
    // threads go on emitting.
    return sent_;
}

} // namespace tovrin_launcher::dto
