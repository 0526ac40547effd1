/*
 * Pins down how saved passwords are named, stored, read and deleted per user and environment. The
 * fixture's tests drive the vault functions against one MemoryCredentials store, then check what
 * comes back, what the store holds or what was logged. The target string ties them together: it
 * decides which saves share an entry, and some tests spell it out to reach the store directly.
 * GoogleTest builds a new fixture for each test, so no entry or log event carries over.
 */
#include "launcher/vault/vault.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/memory_credentials.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_launcher::vault;
using tovrin_core::env::Environment;

TEST(CredentialTarget, NamesTheEnvironmentOfTestBuildsAndLowerCasesTheUser) {
    struct Case {
        Environment env;
        std::string user;
        std::string target;
    };
    // Production has no environment part in its target; the other two rows put theirs between the
    // prefix and the user. In the escaped rows, C4 B0 becomes "i" plus CC 87, and the closing CE
    // A3 becomes CF 82, not the CF 83 used inside a word.
    const std::vector<Case> cases{
        {Environment::Production, "Hero", "tovrin-launcher:hero"},
        {Environment::Stablebuild, "Hero", "tovrin-launcher:stablebuild:hero"},
        {Environment::Splitdings, "x", "tovrin-launcher:splitdings:x"},
        // Full Unicode lower-casing: one capital may become two code points, a final sigma its own form.
        {Environment::Production, "\xC4\xB0ZMIR", "tovrin-launcher:i\xCC\x87zmir"},
        {Environment::Production, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "tovrin-launcher:\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credential_target(c.env, c.user), c.target) << c.user;
    }
}

class VaultTest : public ::testing::Test {
  protected:
    tovrin_test::MemoryCredentials store;
    tovrin_test::ScopedCapture log;
};

TEST_F(VaultTest, APasswordAtTheLimitIsSavedWholeAndOneOverIsRefusedWithoutWriting) {
    const std::string at_limit(kMaxPasswordBytes, 'p');
    ASSERT_TRUE(save_password(store, Environment::Production, "Hero", at_limit));
    EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), at_limit);

    // Uses another environment than the first save, so its target has no entry yet. Finding none
    // afterwards proves that the refused save wrote nothing.
    const auto over = save_password(store, Environment::Stablebuild, "Hero", at_limit + "p");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), "password too long");
    EXPECT_FALSE(store.items().contains("tovrin-launcher:stablebuild:hero"));
}

TEST_F(VaultTest, SecretsWrittenByOthersAreReadAsTheirFirst2048BytesWhenThoseAreUtf8) {
    struct Case {
        std::string secret;
        std::optional<std::string> read;
    };
    // 3000 bytes whose "b" part starts right after the cut, so a single byte read too many would
    // show.
    const std::string long_ascii = std::string(2048, 'a') + std::string(952, 'b');
    // "é" is two bytes: starting at an odd offset, the cut at 2048 splits one.
    const std::string split = "x" + [] {
        // With the leading "x" this makes 3001 bytes. The two-byte characters start at 1, 3, 5 and
        // so on; the one at 2047 ends at 2048, so the first 2048 bytes close with a lone C3 and
        // the read gives nothing.
        std::string s;
        for (int i = 0; i < 1500; ++i) {
            s += "\xC3\xA9";
        }
        return s;
    }();
    // An empty secret reads as an empty string, which is distinct from the nullopt for unreadable
    // text.
    const std::vector<Case> cases{
        {long_ascii, std::string(2048, 'a')}, {split, std::nullopt},
        {"\xFF\xFEnot text", std::nullopt},   {"", std::string()},
        {"p\xC3\xA4ss", "p\xC3\xA4ss"},
    };
    for (const auto& c : cases) {
        // Goes past save_password, as another program would, and overwrites the same entry on each
        // pass.
        ASSERT_TRUE(store.write("tovrin-launcher:hero", "Hero", c.secret));
        EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), c.read) << c.secret.size();
    }
}

TEST_F(VaultTest, NamesDifferingInCaseShareOneCredentialNamedAsSavedLast) {
    ASSERT_TRUE(save_password(store, Environment::Production, "HeRo", "one"));
    ASSERT_TRUE(save_password(store, Environment::Production, "hero", "two"));

    const auto items = store.items();
    ASSERT_EQ(items.size(), 1u);
    // The key is lower-cased, but the user field keeps the spelling of the latest save, here
    // "hero" in place of "HeRo".
    EXPECT_EQ(items.at("tovrin-launcher:hero").user, "hero");
    EXPECT_EQ(read_saved_password(store, Environment::Production, "HERO"), "two");
}

TEST_F(VaultTest, EnvironmentsKeepSeparateCredentials) {
    ASSERT_TRUE(save_password(store, Environment::Production, "Hero", "live"));
    ASSERT_TRUE(save_password(store, Environment::Dailybuild, "Hero", "daily"));

    EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), "live");
    EXPECT_EQ(read_saved_password(store, Environment::Dailybuild, "Hero"), "daily");
    delete_saved_password(store, Environment::Dailybuild, "Hero");
    EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), "live");
    EXPECT_EQ(read_saved_password(store, Environment::Dailybuild, "Hero"), std::nullopt);
}

TEST_F(VaultTest, DeletingWhatIsNotThereIsOnlyLoggedAtDebugLevel) {
    ASSERT_TRUE(save_password(store, Environment::Production, "Hero", "pw"));
    // This delete finds its entry and must log nothing, so the single event checked below belongs
    // to the second one.
    delete_saved_password(store, Environment::Production, "Hero");
    EXPECT_TRUE(log.events().empty());

    delete_saved_password(store, Environment::Production, "Hero");

    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tovrin_core::log::Level::Debug);
    EXPECT_EQ(events[0].target, "tovrin_launcher::vault");
    EXPECT_EQ(events[0].message, "no saved password to delete");
    EXPECT_EQ(*events[0].field("error"), "no credential to delete");
}

TEST_F(VaultTest, AFailingStoreReadsAsNothingAndReportsItsWriteError) {
    // Saved while the store still works, so the nullopt below comes from the failing read and not
    // from a missing entry.
    ASSERT_TRUE(save_password(store, Environment::Production, "Hero", "pw"));
    store.fail_reads(true);
    store.fail_writes(true);

    EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), std::nullopt);
    const auto saved = save_password(store, Environment::Production, "Hero", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "the keyring is locked");
}

} // namespace
