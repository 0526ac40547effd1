/*
 * Checks how JSON arguments turn into settings, windows, profiles and game options, and which
 * exact error text comes back when they do not. Most settings cases start from one complete
 * argument, change a member or two, and compare the outcome with the expected value or message.
 * Structs are read in two shapes, as objects by member name and as arrays by position, and the
 * tests cover both because their length and missing-field rules differ. The final test covers the
 * text parser, which catches repeated member names before a Json value exists.
 */
#include "launcher/dto/dto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_launcher::dto;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::scope::Scope;

// Shared by the `env` case and the case of a bad key in `profiles`, as both must list the same
// names in the same order.
const std::string kEnvNames = "one of `production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`";

// A valid settings argument whose members can be replaced or removed.
Json settings_arg() {
    // Member order matters: the array-form test copies these values out by position, so moving a
    // member here would put its value in another field's slot.
    return Json::parse(R"({"contentRoot":"/games","env":"production","lang":"en","scope":"full","parallel":16,
        "window":{"mode":"compact"},"fastStreaming":true,"hideOnLaunch":false,"profiles":{},"importOffered":false})");
}

// Replaces the member, or adds it when the name is new, as the `extra` case does. Each call builds
// its own argument, so no case sees another's change.
Json with(std::string_view key, Json value) {
    Json arg = settings_arg();
    arg[std::string(key)] = std::move(value);
    return arg;
}

// Erasing a name that is not there does nothing, so a misspelt key would leave the argument
// complete and the read would succeed.
Json without(std::string_view key) {
    Json arg = settings_arg();
    arg.erase(std::string(key));
    return arg;
}

// Nearly every value differs from the sample argument, so a member that was dropped or swapped on
// the way would show up in the comparison.
TEST(DtoReader, SettingsRoundTripThroughBothJsonKinds) {
    Settings settings;
    settings.content_root = "/srv/x";
    settings.env = Environment::Bigfeature;
    settings.lang = Lang::Tr;
    settings.scope = Scope::Required;
    settings.parallel = 3;
    settings.window = Window::windowed(1024, 768);
    settings.fast_streaming = false;
    settings.hide_on_launch = true;
    // Only one environment gets a profile, so the trip also shows that the reader does not add
    // entries for the others.
    settings.profiles[Environment::Dailybuild].accounts = {"x", "Y"};
    settings.profiles[Environment::Dailybuild].account_ids = {{"x", 1}};
    settings.profiles[Environment::Dailybuild].last_world = "w.example";
    settings.profiles[Environment::Dailybuild].game_servers = {{"w.example", "1.2.3.4:5"}};
    settings.import_offered = true;
    const Json ordered = settings;
    EXPECT_EQ(read_settings_arg(ordered), settings);
    // A plain nlohmann::json sorts its members by name, whereas Json keeps them as written. The
    // same settings must come back from both, so objects have to be read by name and not by
    // position.
    EXPECT_EQ(read_settings_arg(nlohmann::json::parse(dump(ordered))), settings);
}

// One row of the table below. The error is compared as a whole string, so a change of wording in
// the reader needs the same change here.
struct SettingsCase {
    const char* name;
    Json arg;
    std::string error; // empty: accepted
};

TEST(DtoReader, SettingsArgumentTable) {
    // "Invalid type" means the wrong kind of JSON value, "invalid value" the right kind that does
    // not fit: 256 is an integer beyond the u8 limit of 255, while 1.5 is no integer at all. The
    // width rows likewise sit one past their limits, 65536 for u16 and 4294967296 for u32.
    // Accepting an empty content root and a `parallel` of 0 shows that reading judges form, not
    // sense. A scope may also be an object with one key, provided that its value is null.
    const SettingsCase cases[] = {
        {"unknown members are ignored", with("extra", Json::array({1, 2})), ""},
        {"not an object", Json(5), "invalid type: integer `5`, expected struct Settings"},
        {"null", Json(nullptr), "invalid type: null, expected struct Settings"},
        {"missing importOffered", without("importOffered"), "missing field `importOffered`"},
        {"first missing in field order",
         [] {
             // `profiles` is erased first, yet the message names `lang`, because missing members
             // are reported in field order and not in order of removal.
             Json arg = settings_arg();
             arg.erase("profiles");
             arg.erase("lang");
             return arg;
         }(),
         "missing field `lang`"},
        {"empty content root is read", with("contentRoot", ""), ""},
        {"content root not a string", with("contentRoot", 1), "invalid type: integer `1`, expected a string"},
        {"parallel 0 is read", with("parallel", 0), ""},
        {"parallel 255", with("parallel", 255), ""},
        {"parallel 256", with("parallel", 256), "invalid value: integer `256`, expected u8"},
        {"parallel -1", with("parallel", -1), "invalid value: integer `-1`, expected u8"},
        {"parallel 1.5", with("parallel", 1.5), "invalid type: floating point `1.5`, expected u8"},
        {"parallel as text", with("parallel", "16"), "invalid type: string \"16\", expected u8"},
        {"env letter case", with("env", "Production"), "unknown variant `Production`, expected " + kEnvNames},
        {"env as a number", with("env", 0), "invalid type: integer `0`, expected string or map"},
        {"scope as {full: null}", with("scope", Json::object({{"full", nullptr}})), ""},
        {"scope object with a value", with("scope", Json::object({{"full", 1}})),
         "invalid type: integer `1`, expected unit variant"},
        {"scope object with two keys",
         with("scope", Json::object({{"full", nullptr}, {"required", nullptr}})),
         "invalid value: map, expected map with a single key"},
        {"scope unknown", with("scope", "all"),
         "unknown variant `all`, expected one of `required`, `full`, `complete`"},
        {"lang upper case", with("lang", "EN"),
         "unknown variant `EN`, expected one of `bg`, `cs`, `de`, `el`, `en`, `es`, `fr`, `hu`, `it`, `pl`, "
         "`pt`, "
         "`ro`, `ru`, `sk`, `tr`"},
        {"flag not a boolean", with("hideOnLaunch", 1), "invalid type: integer `1`, expected a boolean"},
        {"mode with a capital", with("window", Json::object({{"mode", "Compact"}})),
         "unknown variant `Compact`, expected one of `compact`, `windowed`, `fullscreen`"},
        {"window without mode", with("window", Json::object({{"width", 5}})), "missing field `mode`"},
        {"window mode not a string", with("window", Json::object({{"mode", 1}})),
         "invalid type: integer `1`, expected variant identifier"},
        {"window not an object", with("window", "compact"),
         "invalid type: string \"compact\", expected internally tagged enum Window"},
        {"windowed without height", with("window", Json::object({{"mode", "windowed"}, {"width", 1280}})),
         "missing field `height`"},
        {"windowed width too large",
         with("window", Json::object({{"mode", "windowed"}, {"width", 65536}, {"height", 1}})),
         "invalid value: integer `65536`, expected u16"},
        {"profiles key not an environment", with("profiles", Json::object({{"live", Json::object()}})),
         "unknown variant `live`, expected " + kEnvNames},
        {"profiles not an object", with("profiles", Json::array()), "invalid type: sequence, expected a map"},
        {"profile of the wrong kind", with("profiles", Json::object({{"production", 1}})),
         "invalid type: integer `1`, expected struct Profile"},
        {"account id too large",
         with("profiles",
              Json::object({{"production", Json::object({{"accountIds", {{"a", 4294967296}}}})}})),
         "invalid value: integer `4294967296`, expected u32"},
        {"accounts not a list",
         with("profiles", Json::object({{"production", Json::object({{"accounts", "a"}})}})),
         "invalid type: string \"a\", expected a sequence"},
        {"last account not text",
         with("profiles", Json::object({{"production", Json::object({{"lastAccount", 3}})}})),
         "invalid type: integer `3`, expected a string"},
        {"game server not text",
         with("profiles", Json::object({{"production", Json::object({{"gameServers", {{"h", 1}}}})}})),
         "invalid type: integer `1`, expected a string"},
        {"profile array of six",
         with("profiles", Json::object({{"production", Json::array({Json::array(), Json::object(), nullptr,
                                                                    nullptr, Json::object(), 1})}})),
         "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        const auto read = read_settings_arg(c.arg);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error());
        } else {
            // Stops the test here, since asking a successful read for its error below would not be
            // valid. The remaining rows are then not run.
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error(), c.error) << c.name;
        }
    }
}

TEST(DtoReader, SettingsArrayFormNeedsExactlyTenElements) {
    Json ten = Json::array();
    // Kept in a named variable because items() refers back to the object, which must outlive the
    // loop.
    const Json object = settings_arg();
    for (const auto& [key, value] : object.items()) {
        ten.push_back(value);
    }
    const auto read = read_settings_arg(ten);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content_root, "/games");
    EXPECT_EQ(read->parallel, 16);

    // Dropping the last element removes `importOffered`. Too few and too many elements get
    // different messages: the short form names the struct and its size, the long form only says
    // that fewer were expected.
    Json nine = ten;
    nine.erase(nine.size() - 1);
    EXPECT_EQ(read_settings_arg(nine).error(), "invalid length 9, expected struct Settings with 10 elements");
    Json eleven = ten;
    eleven.push_back(true);
    EXPECT_EQ(read_settings_arg(eleven).error(), "invalid length 11, expected fewer elements in array");
    // An element of the wrong kind is reported before the count.
    nine[4] = "x";
    // Index 4 is `parallel`, and this array is still one element short. Both errors are present,
    // and the u8 one wins because elements are read in order before the end is reached.
    EXPECT_EQ(read_settings_arg(nine).error(), "invalid type: string \"x\", expected u8");
}

TEST(DtoReader, WindowForms) {
    // Members that a mode does not use are not even checked for kind: `compact` accepts a width,
    // and `fullscreen` below accepts a height that is text.
    EXPECT_EQ(read_window_arg(Json::object({{"mode", "compact"}, {"width", 5}})), Window::compact());
    EXPECT_EQ(read_window_arg(Json::object({{"mode", "fullscreen"}, {"height", "x"}})), Window::fullscreen());
    // Takes both ends of the u16 range, 0 and 65535, so no minimum window size is applied while
    // reading.
    EXPECT_EQ(
        read_window_arg(Json::object({{"mode", "windowed"}, {"width", 0}, {"height", 65535}, {"x", 1}})),
        Window::windowed(0, 65535));
    EXPECT_EQ(read_window_arg(Json::array({"windowed", 800, 600})), Window::windowed(800, 600));
    EXPECT_EQ(read_window_arg(Json::array({"compact"})), Window::compact());
    // The mode is taken off before counting, so two elements are reported as length 1 against the
    // two sizes that are expected.
    EXPECT_EQ(read_window_arg(Json::array({"windowed", 800})).error(),
              "invalid length 1, expected struct variant Window::Windowed with 2 elements");
    // With no first element there is no mode to choose by, so this is a missing field and not a
    // wrong length.
    EXPECT_EQ(read_window_arg(Json::array()).error(), "missing field `mode`");
    EXPECT_EQ(read_window_arg(Json(true)).error(),
              "invalid type: boolean `true`, expected internally tagged enum Window");
}

TEST(DtoReader, ProfilesMayLeaveEveryFieldOut) {
    // Three shapes at once: an empty object, an object with a null and an unknown member, and an
    // array holding just the first two fields. Unlike the settings array, a profile array may stop
    // early.
    const auto read = read_profiles_arg(Json::parse(
        R"({"splitdings":{},"production":{"accounts":["A"],"lastWorld":null,"other":1},"dailybuild":[["b"],{"b":2}]})"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 3u);
    // The input starts with `splitdings` and sorted text would start with `dailybuild`, so finding
    // Production first rules out both of those orders.
    EXPECT_EQ(read->begin()->first, Environment::Production); // environment order, not text order
    EXPECT_EQ(read->at(Environment::Splitdings), Profile{});
    EXPECT_EQ(read->at(Environment::Production).accounts, std::vector<std::string>{"A"});
    // A null is read as an unset value, the same as leaving the member out.
    EXPECT_FALSE(read->at(Environment::Production).last_world);
    // The second array position holds the account ids, so {"b":2} ends up there.
    EXPECT_EQ(read->at(Environment::Dailybuild).account_ids.at("b"), 2u);
}

TEST(DtoReader, GameOptionsAsObjectsOrPairs) {
    // The two forms may be mixed in one list. Values stay text, so "1.300000" keeps its trailing
    // zeros, and list order is kept.
    const auto read = read_game_options(
        Json::parse(R"([{"name":"shadowquality","value":"2","note":1},["gamma","1.300000"]])"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<GameOption>{{"shadowquality", "2"}, {"gamma", "1.300000"}}));

    // In the last row the members are valid, but a single option must still be wrapped in a list.
    const std::pair<const char*, std::string> refused[] = {
        {R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array"},
        {R"([["a"]])", "invalid length 1, expected struct GameOption with 2 elements"},
        {R"([{"name":"a"}])", "missing field `value`"},
        {R"([{"name":"a","value":2}])", "invalid type: integer `2`, expected a string"},
        {R"([5])", "invalid type: integer `5`, expected struct GameOption"},
        {R"({"name":"a","value":"b"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& [text, error] : refused) {
        const auto options = read_game_options(Json::parse(text));
        ASSERT_FALSE(options) << text;
        EXPECT_EQ(options.error(), error) << text;
    }
}

TEST(DtoReader, ParsedArgumentsRefuseRepeatedMembers) {
    // A Json object holds one value per name, so a repeat can only be noticed while the text is
    // being parsed. This one sits inside a list inside an object, which shows that the check
    // reaches nested objects.
    const auto repeated = parse_json_unique(R"({"options":[{"name":"a","name":"b","value":"c"}]})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `name`");
    // The same name in two objects is fine.
    const auto fine = parse_json_unique(R"({"a":{"name":1},"b":{"name":2},"name":3})");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->at("b").at("name"), 2);
    // Text that is cut off comes back as a failed result, not as an exception.
    EXPECT_FALSE(parse_json_unique("{\"a\":"));
}

} // namespace
