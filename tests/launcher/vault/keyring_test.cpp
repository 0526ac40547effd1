// Saved passwords in a real gnome-keyring on a private session bus.
#include "launcher/vault/vault.hpp"
#include "platform/credentials.hpp"
#include "tests/support/keyring_session.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace tovrin_launcher::vault;
using tovrin_core::env::Environment;

// All tests here share one keyring, so an item left behind would be seen by later ones; each test
// uses its own account name and deletes what it stored.
class KeyringTest : public ::testing::Test {
  protected:
    // libsecret stays on the first bus it met: one session for the whole suite.
    static void SetUpTestSuite() { session_ = std::make_unique<tovrin_test::KeyringSession>(); }
    static void TearDownTestSuite() { session_.reset(); }

    // A failed assertion here skips the test body, so no password is written without a working
    // session.
    void SetUp() override { ASSERT_TRUE(session_->ready()) << "no keyring to test against"; }

    tovrin_platform::Credentials& store = tovrin_platform::system_credentials();
    static std::unique_ptr<tovrin_test::KeyringSession> session_;
};

std::unique_ptr<tovrin_test::KeyringSession> KeyringTest::session_;

TEST_F(KeyringTest, StoresReadsAndDeletesAPassword) {
    // Must be empty at first, or the read below could find an older password.
    ASSERT_EQ(read_saved_password(store, Environment::Production, "Hero"), std::nullopt);

    ASSERT_TRUE(save_password(store, Environment::Production, "Hero", "s3cret p\xC3\xA4ss"));
    EXPECT_EQ(read_saved_password(store, Environment::Production, "hero"), "s3cret p\xC3\xA4ss");

    // Saved as Hero, read as hero, deleted as HERO: the case of the account name must not matter.
    delete_saved_password(store, Environment::Production, "HERO");
    EXPECT_EQ(read_saved_password(store, Environment::Production, "Hero"), std::nullopt);
    const auto again = store.remove(credential_target(Environment::Production, "Hero"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "no credential to delete");
}

TEST_F(KeyringTest, APasswordOverTheLimitIsRefusedAndNothingIsStored) {
    const std::string at_limit(kMaxPasswordBytes, 'k');
    const auto over = save_password(store, Environment::Stablebuild, "Big", at_limit + "k");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), "password too long");
    // The outer result says whether the lookup worked, the inner one whether an item exists, so a
    // failed lookup cannot pass for a missing password.
    auto found = store.read(credential_target(Environment::Stablebuild, "Big"));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_FALSE(found->has_value());

    ASSERT_TRUE(save_password(store, Environment::Stablebuild, "Big", at_limit));
    EXPECT_EQ(read_saved_password(store, Environment::Stablebuild, "Big"), at_limit);
    delete_saved_password(store, Environment::Stablebuild, "Big");
}

TEST_F(KeyringTest, OneItemPerTargetKeepsTheBytesAndTheLastUserName) {
    const std::string target = credential_target(Environment::Dailybuild, "Mage");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    const std::string bytes = std::string("\x00\xFF\x01 binary", 9) + std::string(3000, 'z');
    ASSERT_TRUE(store.write(target, "MAGE", "first"));
    ASSERT_TRUE(store.write(target, "Mage", bytes));

    auto found = store.read(target);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->user, "Mage");
    EXPECT_EQ((*found)->secret, bytes);
    // One removal empties the target, which shows that the second write replaced the first item
    // instead of adding another.
    ASSERT_TRUE(store.remove(target));
    auto gone = store.read(target);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
}

} // namespace
