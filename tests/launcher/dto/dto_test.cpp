/*
 * Pins the exact JSON text of the launcher's data records, the arithmetic behind their counters
 * and the way they go out as events. Records are turned into text either by a serialize function
 * that appends to a string or by conversion to Json and a dump, and the tests compare whole
 * strings, so renaming or reordering a field fails them. The event tests follow a payload from the
 * emit functions, which look up its name in the sink's registry, to the sink that receives name
 * and text.
 */
#include "launcher/dto/dto.hpp"

#include "tests/support/recording_events.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace tovrin_launcher::dto;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::scope::Scope;

// Profiles and account ids are filled in out of order on purpose for the test below: Splitdings is
// inserted first but must be written last, and "zed" comes before "alice" here but after it in the
// JSON.
Settings sample_settings() {
    Settings settings;
    settings.content_root = "/home/ann/games/tovrin";
    settings.env = Environment::Stablebuild;
    settings.lang = Lang::De;
    settings.scope = Scope::Complete;
    settings.parallel = 24;
    settings.window = Window::windowed(1280, 720);
    settings.fast_streaming = false;
    settings.hide_on_launch = true;
    // Last account and last world stay unset in this profile, so they must appear as null instead
    // of being dropped.
    Profile stable;
    stable.accounts = {"Bob"};
    stable.account_ids = {{"bob", 7}};
    settings.profiles[Environment::Splitdings] = Profile{};
    settings.profiles[Environment::Stablebuild] = stable;
    Profile production;
    production.accounts = {"Alice", "zed"};
    // These are the two ends of an unsigned 32-bit id. 4294967295 must not turn negative, and 0
    // must not be taken for a missing id.
    production.account_ids = {{"zed", 4294967295u}, {"alice", 0}};
    production.last_account = "Alice";
    production.last_world = "eu1.drakensang.com";
    production.game_servers = {{"eu1.drakensang.com", "10.0.0.1:9000"}};
    settings.profiles[Environment::Production] = production;
    settings.import_offered = true;
    return settings;
}

// Takes the conversion route, while the serialize functions append to a string the caller owns.
template <class T> std::string json_text(const T& value) {
    return dump(Json(value));
}

TEST(DtoJson, SettingsWithProfilesInEnvironmentOrder) {
    // The text already in the string must survive, which shows that the serializer appends and
    // does not overwrite.
    std::string out = "prefix:";
    serialize_settings(sample_settings(), out);
    EXPECT_EQ(out,
              "prefix:{\"contentRoot\":\"/home/ann/games/tovrin\",\"env\":\"stablebuild\",\"lang\":\"de\","
              "\"scope\":\"complete\",\"parallel\":24,\"window\":{\"mode\":\"windowed\",\"width\":1280,"
              "\"height\":720},\"fastStreaming\":false,\"hideOnLaunch\":true,\"profiles\":{\"production\":"
              "{\"accounts\":[\"Alice\",\"zed\"],\"accountIds\":{\"alice\":0,\"zed\":4294967295},"
              "\"lastAccount\":\"Alice\",\"lastWorld\":\"eu1.drakensang.com\",\"gameServers\":"
              "{\"eu1.drakensang.com\":\"10.0.0.1:9000\"}},\"stablebuild\":{\"accounts\":[\"Bob\"],"
              "\"accountIds\":{\"bob\":7},\"lastAccount\":null,\"lastWorld\":null,\"gameServers\":{}},"
              "\"splitdings\":{\"accounts\":[],\"accountIds\":{},\"lastAccount\":null,\"lastWorld\":null,"
              "\"gameServers\":{}}},\"importOffered\":true}");
}

TEST(DtoJson, DefaultsWithoutProfilesAndEveryWindowMode) {
    // Only the content root is set, so the rest of the expected text fixes the defaults, such as
    // 16 for parallel and a compact window. The backslash in the path comes out doubled, as JSON
    // requires.
    Settings settings;
    settings.content_root = "C:\\Games";
    EXPECT_EQ(
        json_text(settings),
        "{\"contentRoot\":\"C:\\\\Games\",\"env\":\"production\",\"lang\":\"en\",\"scope\":\"full\","
        "\"parallel\":16,\"window\":{\"mode\":\"compact\"},\"fastStreaming\":true,\"hideOnLaunch\":false,"
        "\"profiles\":{},\"importOffered\":false}");
    // Width and height stay out unless the window is windowed, whatever the record holds.
    EXPECT_EQ(json_text(Window{Window::Mode::Fullscreen, 800, 600}), "{\"mode\":\"fullscreen\"}");
    EXPECT_EQ(json_text(Window{Window::Mode::Compact, 800, 600}), "{\"mode\":\"compact\"}");
    EXPECT_EQ(json_text(Window::windowed(640, 400)), "{\"mode\":\"windowed\",\"width\":640,\"height\":400}");
}

TEST(DtoJson, PrepStagesAndPlayability) {
    EXPECT_EQ(
        json_text(Prep::connecting(Environment::Production)),
        "{\"env\":\"production\",\"stage\":\"connecting\",\"mirror\":null,\"error\":null,\"canPlay\":false}");
    // The values are, in order, environment, stage, mirror, error and playability; an absent
    // mirror or error is written as null.
    Prep failed{Environment::Dailybuild, Stage::Failed, std::nullopt, "no content mirror is usable", false};
    std::string out;
    serialize_prep(failed, out);
    EXPECT_EQ(out, "{\"env\":\"dailybuild\",\"stage\":\"failed\",\"mirror\":null,"
                   "\"error\":\"no content mirror is usable\",\"canPlay\":false}");
    Prep loose{Environment::Bigfeature, Stage::Loose, Mirror{"m1.example", 2048}, std::nullopt, true};
    EXPECT_EQ(json_text(loose),
              "{\"env\":\"bigfeature\",\"stage\":\"loose\",\"mirror\":{\"host\":\"m1.example\","
              "\"kibPerSec\":2048},\"error\":null,\"canPlay\":true}");

    // Both arrays are indexed by a stage's numeric value, so their order must follow the enum. A
    // new stage needs an entry in each, because the loop runs to the size of all_stages and would
    // otherwise read past their ends.
    const char* names[] = {"connecting", "installing", "indexing", "required", "optional",
                           "loose",      "ready",      "paused",   "failed"};
    // Play becomes possible at "optional", index 4, and stays so through "paused"; "failed" takes
    // it away again.
    const bool playable[] = {false, false, false, false, true, true, true, true, false};
    for (std::size_t i = 0; i < all_stages.size(); ++i) {
        // The list must name the stages in enum order, or the index would pick the wrong name and
        // playability below.
        EXPECT_EQ(static_cast<std::size_t>(all_stages[i]), i);
        EXPECT_EQ(stage_name(all_stages[i]), names[i]);
        EXPECT_EQ(json_text(all_stages[i]), "\"" + std::string(names[i]) + "\"");
        EXPECT_EQ(stage_can_play(all_stages[i]), playable[i]) << names[i];
    }
}

TEST(DtoJson, ProgressNoticeClientsAccounts) {
    EXPECT_EQ(json_text(Progress{}),
              "{\"kibDone\":0,\"kibTotal\":0,\"filesDone\":0,\"filesTotal\":0,\"linked\":0,"
              "\"failed\":0,\"kibPerSec\":0}");
    // Seven different values make two swapped fields visible, which the zeros above could not.
    EXPECT_EQ(json_text(Progress{1, 2, 3, 4, 5, 6, 7}),
              "{\"kibDone\":1,\"kibTotal\":2,\"filesDone\":3,\"filesTotal\":4,\"linked\":5,\"failed\":6,"
              "\"kibPerSec\":7}");
    EXPECT_EQ(json_text(Notice{false, "A content update is out; fetching it"}),
              "{\"error\":false,\"text\":\"A content update is out; fetching it\"}");

    std::string clients;
    serialize_client({}, clients);
    EXPECT_EQ(clients, "[]");
    EXPECT_EQ(json_text(Clients{}), "[]");
    const Client one{4242, "Alice", "eu1.drakensang.com", "Europe 1", Environment::Production, 1700000000};
    const Client two{7, "bob", "us1.drakensang.com", "US 1", Environment::Splitdings, 0};
    // The serializer appends, so without this the new array would follow the "[]" already in the
    // string.
    clients.clear();
    serialize_client({one, two}, clients);
    const std::string expected =
        "[{\"pid\":4242,\"user\":\"Alice\",\"world\":\"eu1.drakensang.com\",\"worldName\":\"Europe 1\","
        "\"env\":\"production\",\"started\":1700000000},{\"pid\":7,\"user\":\"bob\",\"world\":"
        "\"us1.drakensang.com\",\"worldName\":\"US 1\",\"env\":\"splitdings\",\"started\":0}]";
    EXPECT_EQ(clients, expected);
    EXPECT_EQ(json_text(Clients{{one, two}}), expected); // the event carries the same bare array

    std::string accounts;
    // The first account has no id and the second has id 0; they must come out as null and 0, since
    // zero is a real value.
    serialize_account({Account{"Alice", Environment::Production, std::nullopt, true, false},
                       Account{"bob", Environment::Bigfeature, 0u, false, true}},
                      accounts);
    EXPECT_EQ(accounts, "[{\"user\":\"Alice\",\"env\":\"production\",\"accountId\":null,\"remembered\":true,"
                        "\"online\":false},{\"user\":\"bob\",\"env\":\"bigfeature\",\"accountId\":0,"
                        "\"remembered\":false,\"online\":true}]");
    accounts.clear();
    serialize_account({}, accounts);
    EXPECT_EQ(accounts, "[]");
}

TEST(DtoJson, WorldsPingsGraphicsAndTheRest) {
    EXPECT_EQ(
        json_text(WorldRow{"eu1.drakensang.com", "Europe 1", "Germany", "PVE", true, false}),
        "{\"host\":\"eu1.drakensang.com\",\"name\":\"Europe 1\",\"region\":\"Germany\",\"group\":\"PVE\","
        "\"active\":true,\"visited\":false}");
    // An unmeasured ping is null, while a measured 0 ms below stays a number.
    EXPECT_EQ(json_text(Ping{"eu1.drakensang.com", std::nullopt, false}),
              "{\"host\":\"eu1.drakensang.com\",\"ms\":null,\"exact\":false}");
    EXPECT_EQ(json_text(Ping{"eu1.drakensang.com", 0u, true}),
              "{\"host\":\"eu1.drakensang.com\",\"ms\":0,\"exact\":true}");
    // Missing options and an empty list are different states, so one is written as null and the
    // other as [].
    EXPECT_EQ(json_text(Graphics{std::nullopt, false}), "{\"options\":null,\"running\":false}");
    EXPECT_EQ(json_text(Graphics{std::vector<GameOption>{}, true}), "{\"options\":[],\"running\":true}");
    // Option values are text and stay quoted, which keeps "1.300000" with its trailing zeros
    // instead of making it a number.
    EXPECT_EQ(
        json_text(Graphics{std::vector<GameOption>{{"shadowquality", "2"}, {"gamma", "1.300000"}}, false}),
        "{\"options\":[{\"name\":\"shadowquality\",\"value\":\"2\"},{\"name\":\"gamma\",\"value\":"
        "\"1.300000\"}],\"running\":false}");
    EXPECT_EQ(json_text(GameSettings{true, false, true}),
              "{\"official\":true,\"here\":false,\"offered\":true}");
    EXPECT_EQ(json_text(Imported{true, 3}), "{\"settings\":true,\"characters\":3}");
}

TEST(DtoJson, BootstrapListsEveryEnvironment) {
    Bootstrap bootstrap;
    bootstrap.version = "0.1.6";
    bootstrap.settings.content_root = "/c";
    bootstrap.settings.env = Environment::Dailybuild;
    bootstrap.accounts = {Account{"Alice", Environment::Production, 12u, false, false}};
    // The names in the expected text are written out by hand, so adding an environment or changing
    // the order of all_environments fails this test.
    bootstrap.environments.assign(tovrin_core::env::all_environments.begin(),
                                  tovrin_core::env::all_environments.end());
    bootstrap.prep = Prep::connecting(Environment::Dailybuild);
    EXPECT_EQ(
        json_text(bootstrap),
        "{\"version\":\"0.1.6\",\"settings\":{\"contentRoot\":\"/c\",\"env\":\"dailybuild\",\"lang\":\"en\","
        "\"scope\":\"full\",\"parallel\":16,\"window\":{\"mode\":\"compact\"},\"fastStreaming\":true,"
        "\"hideOnLaunch\":false,\"profiles\":{},\"importOffered\":false},\"accounts\":[{\"user\":\"Alice\","
        "\"env\":\"production\",\"accountId\":12,\"remembered\":false,\"online\":false}],\"environments\":"
        "[\"production\",\"stablebuild\",\"bigfeature\",\"dailybuild\",\"splitdings\"],\"prep\":{\"env\":"
        "\"dailybuild\",\"stage\":\"connecting\",\"mirror\":null,\"error\":null,\"canPlay\":false}}");
}

TEST(DtoJson, EscapesOnlyWhatJsonRequires) {
    const std::string text = std::string("q\" b\\ n\n c\x01 t\t r\r f\f b\b s/ del\x7f \xc3\xa9 ") + '\x1f';
    EXPECT_EQ(json_text(Notice{true, text}),
              "{\"error\":true,\"text\":\"q\\\" b\\\\ n\\n c\\u0001 t\\t r\\r f\\f b\\b s/ del\x7f \xc3\xa9 "
              "\\u001f\"}");
    // Bytes that are not UTF-8 never break the answer.
    EXPECT_EQ(json_text(Notice{false, "a\xff"}), "{\"error\":false,\"text\":\"a\xef\xbf\xbd\"}");
}

TEST(DtoCounters, KibSaturateAndTotalNeverBelowDone) {
    // 4 TiB is 2^42 bytes or 2^32 KiB, one more than an unsigned 32-bit number can hold. One KiB
    // less gives exactly 4294967295 with no clamping; 4 TiB itself is clamped to that same value.
    // Partial KiB are dropped, so 1023 bytes count as 0.
    constexpr std::uint64_t kFourTiB = 4ull << 40;
    EXPECT_EQ(kib_saturating(1023), 0u);
    EXPECT_EQ(kib_saturating(2048), 2u);
    EXPECT_EQ(kib_saturating(kFourTiB - 1024), 4294967295u);
    EXPECT_EQ(kib_saturating(kFourTiB), 4294967295u);
    EXPECT_EQ(kib_saturating(std::numeric_limits<std::uint64_t>::max()), 4294967295u);

    // With 10 KiB done of a stated 4 KiB, the total is raised to 10, so progress cannot pass 100
    // percent. The other five numbers go through unchanged and in order.
    EXPECT_EQ(progress_from_counts(10 * 1024, 4 * 1024, 1, 2, 3, 4, 5), (Progress{10, 10, 1, 2, 3, 4, 5}));
    EXPECT_EQ(progress_from_counts(1024, kFourTiB, 0, 0, 0, 0, 0).kib_total, 4294967295u);
    EXPECT_EQ(mirror_kib_per_sec(std::numeric_limits<std::uint64_t>::max()), 4294967295u);
    // 1025023 bytes are 1000 KiB and 1023 bytes over, and the rest is dropped.
    EXPECT_EQ(mirror_kib_per_sec(1024 * 1000 + 1023), 1000u);
}

TEST(DtoEvents, NoticeGoesOutUnderItsRegisteredName) {
    tovrin_test::RecordingEvents sink;
    // The caller gives no event name, so the names checked below have to follow from the payload's
    // type.
    ASSERT_TRUE(emit_notice(sink, Notice{false, "A content update is out; fetching it"}));
    ASSERT_TRUE(emit_event(sink, Clients{}));
    ASSERT_TRUE(emit_event(sink, Prep::connecting(Environment::Production)));
    const auto sent = sink.sent();
    // Stops the test on a wrong count, since the lines below index the list directly.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].name, "notice");
    EXPECT_EQ(sent[0].payload, "{\"error\":false,\"text\":\"A content update is out; fetching it\"}");
    EXPECT_EQ(sent[1], (tovrin_test::RecordingEvents::Sent{"clients", "[]"}));
    EXPECT_EQ(sent[2].name, "prep");
}

TEST(DtoEvents, FailedDeliveryComesBackAsAnError) {
    tovrin_test::RecordingEvents sink;
    // From here on the sink refuses delivery, and its text must come back to the caller unchanged
    // with nothing recorded as sent.
    sink.fail_with("the web view is gone");
    const auto sent = emit_notice(sink, Notice{true, "3 files failed; the game fetches them itself"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the web view is gone");
    EXPECT_TRUE(sink.sent().empty());
}

TEST(DtoEvents, AnUnregisteredPayloadIsRefused) {
    // This sink would accept any event but has an empty registry, so a failure can come only from
    // the name lookup. The counter then shows that emit was not reached.
    class EmptySink final : public EventSink {
      public:
        const tovrin_launcher::events::EventRegistry& registry() const override { return registry_; }
        std::expected<void, std::string> emit(std::string_view, std::string) override {
            ++emits;
            return {};
        }
        int emits = 0;

      private:
        tovrin_launcher::events::EventRegistry registry_;
    };
    EmptySink sink;
    EXPECT_FALSE(emit_notice(sink, Notice{}));
    EXPECT_EQ(sink.emits, 0);
}

} // namespace
