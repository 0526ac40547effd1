/*
 * Pins the JSON form of a failed command and the rules that turn network-layer errors into such
 * failures. The first test compares serialized text, key order included; the second converts
 * errors and compares the result, or just its kind.
 */
#include "launcher/dto/command_error.hpp"

#include "launcher/dto/dto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_launcher::dto;
using tovrin_net::NetError;

TEST(CommandError, EveryKindWritesItsWireNameThenTheMessage) {
    // The last case mixes a quote, a backslash, a newline and a two-byte UTF-8 letter: the first
    // three are escaped, while the letter passes through as its raw bytes.
    const std::pair<CommandError, std::string> cases[] = {
        {CommandError::login_refused("wrong username or password"),
         R"({"kind":"loginRefused","message":"wrong username or password"})"},
        {CommandError::needs_password("Alice"), R"({"kind":"needsPassword","message":"Alice"})"},
        {CommandError::not_ready("the game files are still being prepared"),
         R"({"kind":"notReady","message":"the game files are still being prepared"})"},
        {CommandError::network(""), R"({"kind":"network","message":""})"},
        {CommandError::local("say \"no\"\\\n\xc3\xa9"),
         "{\"kind\":\"local\",\"message\":\"say \\\"no\\\"\\\\\\n\xc3\xa9\"}"},
    };
    for (const auto& [error, text] : cases) {
        const Json object = serialize_command_error(error);
        ASSERT_EQ(object.size(), 2u);
        EXPECT_EQ(object.begin().key(), "kind");
        EXPECT_EQ(dump(object), text);
    }
}

TEST(CommandError, NetworkErrorsConvertByTheirCommandKind) {
    EXPECT_EQ(command_error_from(NetError::Refused{"Your account is locked."}),
              CommandError::login_refused("Your account is locked."));
    const NetError status = NetError::Status{"https://example.test/x", 503};
    // The expected message comes from the error's own display text, so this fixes that the text is
    // carried over, not how it is worded.
    EXPECT_EQ(command_error_from(status), CommandError::network(status.display()));
    EXPECT_EQ(command_error_from(NetError::Captcha{}).kind, CommandKind::Network);
    EXPECT_EQ(command_error_from(NetError::Local{"no content mirror is usable"}),
              CommandError::local("no content mirror is usable"));
    const NetError io = NetError::Io{"/x/settings.toml", tovrin_core::error::IoError::from_errno(28)};
    EXPECT_EQ(command_error_from(io), CommandError::local(io.display()));
    // Only the kind is compared here, which leaves the wording of the message free to change.
    EXPECT_EQ(command_error_from(NetError::Background{"boom"}).kind, CommandKind::Local);
}

} // namespace
