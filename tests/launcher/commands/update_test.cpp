// The self-update commands against a local update server, with keys made for each test: a newer release
// installs (a stand-in installer records that it ran), a current one is not offered, and every installer
// whose signature fails is refused before anything runs.
#include "launcher/commands/update.hpp"
#include "launcher/update/updater.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/update_site.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace tovrin_launcher::commands;
using tovrin_test::MinisignKeys;
using tovrin_test::Reply;

namespace stdfs = std::filesystem;

// The user's temporary folder, where installers are saved, is a folder of the test.
struct TemporaryFolder {
    // The folder is declared before the variable because the variable's initializer reads the
    // folder's path. Members are destroyed in reverse, so the environment variable object goes
    // first, while the folder it names still exists.
    tovrin_test::TempDir folder;
    tovrin_test::ScopedEnv variable{"TMPDIR", folder.path().string()};
};

// The order of the members is the order of setup: the site needs the server and the temporary
// folder, and the key reference needs the site. The constructor body runs after all of them,
// copying the test network's settings and then replacing the endpoint and the public key with
// those of the site.
struct UpdateServer {
    UpdateServer() {
        config = network.config();
        config.update_endpoint = std::string(tovrin_test::UpdateSite::kEndpoint);
        config.update_public_key = keys.encoded_public_key();
    }

    TemporaryFolder temporary;
    tovrin_test::HttpsServer server;
    tovrin_test::ScopedTestNetwork network{server};
    tovrin_test::UpdateSite site{server, temporary.folder / "installer-ran"};
    // This refers to the site's own key pair, so the public key in the settings matches what the
    // site signs with. A test that wants a mismatch has to bring another pair.
    MinisignKeys& keys = site.keys;
    tovrin_core::dev_network::NetworkConfig config;
};

// UpdateServer stands before CommandFixture among the bases, so network and config are already
// constructed when the fixture receives the lambda that reads them. Swapping the two would let it
// reach members that do not exist yet.
class UpdateCommands : public ::testing::Test, public UpdateServer, public tovrin_test::CommandFixture {
  protected:
    UpdateCommands()
        : CommandFixture([this] {
              auto services = network.services();
              // The services get a pointer to the config, not a copy, which is how a test can
              // change the endpoint or the key after setup and have the next command see it.
              services.network = &config;
              return services;
          }) {
        // Ending the launcher becomes a count here, so a test can tell a started installation (1)
        // from a refused one (0).
        state->desktop.end_launcher = [this] { ++ended; };
    }

    stdfs::path marker() const { return site.marker(); }
    stdfs::path download_dir() const { return temporary.folder / "tovrin-launcher-update"; }
    std::string installer() const { return site.installer(); }
    // The served bytes and the signature are separate arguments, so a test can pair an installer
    // with a signature that does not belong to it.
    void publish(std::string version, std::string served, std::string signature) {
        site.publish(version, std::move(served), signature);
    }
    void publish_signed(std::string version, std::string comment) { site.publish_signed(version, comment); }

    // Nothing was saved to run and nothing ran.
    void expect_nothing_ran() {
        // The count is never reset, so when a test runs several cases on one fixture, a launcher
        // ended in an earlier case still shows here.
        EXPECT_EQ(ended.load(), 0);
        EXPECT_FALSE(stdfs::exists(download_dir() / "tovrin-0.1.7-setup.sh"));
        EXPECT_FALSE(stdfs::exists(marker()));
    }

    // The counter is atomic, so the count holds whichever thread calls the hook.
    std::atomic<int> ended{0};
};

// Builds the answer line of a failed command, for example {"err":{"kind":"network","message":"no
// route"}} for the message "no route".
std::string network_error(std::string_view message) {
    return Json{{"err", {{"kind", "network"}, {"message", message}}}}.dump();
}

TEST_F(UpdateCommands, ANewerReleaseIsOfferedAndInstalled) {
    // The signature's comment is a list of fields separated by tabs. Its version field has to
    // agree with the published version, or the install is refused, as the signature test below
    // shows.
    publish_signed("0.1.7", "timestamp:1700000000\tfile:tovrin-0.1.7-setup.sh\tversion:0.1.7");
    tovrin_test::ScopedCapture log;

    EXPECT_EQ(answer_line("check_update", "{}"), R"({"ok":"0.1.7"})");
    // Checking for an update must stay free of side effects: no download and no installer run
    // until the install command.
    EXPECT_EQ(server.count("/downloads/tovrin-0.1.7-setup.sh"), 0u);
    EXPECT_FALSE(stdfs::exists(marker()));

    EXPECT_EQ(answer_line("install_update", "{}"), R"({"ok":null})");
    EXPECT_EQ(ended.load(), 1);
    // The installer can still be at work when the command answers, so the test polls until the
    // marker exists and ends in a newline instead of reading it at once.
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return stdfs::exists(marker()) && tovrin_test::read_file(marker()).ends_with("\n"); }));
    // The first line is the path the installer was started from and the second its argument, so
    // one comparison covers where it was saved and how it was run.
    EXPECT_EQ(tovrin_test::read_file(marker()),
              (download_dir() / "tovrin-0.1.7-setup.sh").string() + "\n/passive\n");

    const auto installing = log.sink().with_message("installing launcher update");
    ASSERT_EQ(installing.size(), 1u);
    EXPECT_EQ(installing[0].target, "tovrin_launcher::commands");
    EXPECT_EQ(*installing[0].field("version"), "0.1.7");

    // Both commands asked the endpoint; only the install fetched the installer, as raw bytes.
    EXPECT_EQ(server.count("/api/launcher/latest"), 2u);
    const auto downloads = server.requests("/downloads/tovrin-0.1.7-setup.sh");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
}

TEST_F(UpdateCommands, ACurrentLauncherIsNotUpdated) {
    // The launcher under test counts as 0.1.6. Equal and lower versions are no update, and
    // 0.1.6-rc.2 ranks below 0.1.6 because a pre-release precedes its release. A 204 answer means
    // that there is no release at all.
    const struct {
        std::string name;
        std::function<void()> publish;
    } cases[] = {
        {"same version", [&] { publish_signed("0.1.6", "version:0.1.6"); }},
        {"older version", [&] { publish_signed("0.1.5", "version:0.1.5"); }},
        {"pre-release of this version", [&] { publish_signed("0.1.6-rc.2", "version:0.1.6-rc.2"); }},
        {"nothing published", [&] { server.on("/api/launcher/latest", Reply::with_status(204)); }},
    };
    tovrin_test::ScopedCapture log;
    for (const auto& c : cases) {
        c.publish();
        // The same situation gives two kinds of answer: the check succeeds with null, while the
        // install is an error because it was asked for something it cannot do.
        EXPECT_EQ(answer_line("check_update", "{}"), R"({"ok":null})") << c.name;
        EXPECT_EQ(answer_line("install_update", "{}"), network_error("this launcher is already up to date"))
            << c.name;
        expect_nothing_ran();
    }
    EXPECT_EQ(server.count("/downloads/tovrin-0.1.7-setup.sh"), 0u);
    // The refusal comes before the log line that announces an install, so that line must be absent
    // for all the cases together.
    EXPECT_TRUE(log.sink().with_message("installing launcher update").empty());
}

TEST_F(UpdateCommands, AnInstallerThatFailsItsCheckNeverRuns) {
    // This second pair signs the right bytes with a valid comment, which leaves the key id as the
    // one thing wrong in the first case.
    const auto other = MinisignKeys::generate();
    const std::string comment = "timestamp:1700000000\tversion:0.1.7";
    // Each case spoils one thing. The tampered installer has a line added after signing, so its
    // bytes no longer match. The wrong version case carries a good signature whose comment names
    // 0.1.5, which keeps an old signed installer from being passed off as 0.1.7. Without a version
    // field that comparison is impossible, so this is refused too.
    const struct {
        std::string name;
        std::function<void()> publish;
        std::string message;
    } cases[] = {
        {"another key", [&] { publish("0.1.7", installer(), other.sign(installer(), comment)); },
         fmt::format("update failed: the update was signed with another key (key id {}, expected {})",
                     tovrin_launcher::update::key_id_text(other.key_id()),
                     tovrin_launcher::update::key_id_text(keys.key_id()))},
        {"tampered installer",
         [&] { publish("0.1.7", installer() + "echo tampered\n", keys.sign(installer(), comment)); },
         "update failed: the update's signature does not match its file"},
        {"signed for another version", [&] { publish_signed("0.1.7", "timestamp:1\tversion:0.1.5"); },
         "update failed: the update signature was made for version 0.1.5, not 0.1.7"},
        {"no signed version", [&] { publish_signed("0.1.7", "timestamp:1\tfile:tovrin-0.1.7-setup.sh"); },
         "update failed: " + std::string(tovrin_launcher::update::kUnsignedVersion)},
        {"unreadable signature", [&] { publish("0.1.7", installer(), "RWQ"); },
         "update failed: the update signature is not a minisign signature"},
        {"installer missing",
         [&] {
             publish_signed("0.1.7", comment);
             // This comes after publishing so that the 404 replaces the download the site has just
             // set up.
             server.on("/downloads/tovrin-0.1.7-setup.sh", Reply::with_status(404));
         },
         "update failed: https://launcher.drakensang.com/downloads/tovrin-0.1.7-setup.sh answered HTTP 404"},
    };
    tovrin_test::ScopedCapture log;
    for (const auto& c : cases) {
        c.publish();
        // The check still offers 0.1.7 in each case, because signature and download problems come
        // to light only at install time.
        EXPECT_EQ(answer_line("check_update", "{}"), R"({"ok":"0.1.7"})") << c.name;
        EXPECT_EQ(answer_line("install_update", "{}"), network_error(c.message)) << c.name;
        expect_nothing_ran();
    }
    // Each install got as far as announcing the version before the download.
    EXPECT_EQ(log.sink().with_message("installing launcher update").size(), std::size(cases));
}

TEST_F(UpdateCommands, ServerAndSettingsFailuresAreNetworkErrors) {
    // The cases run in order on one shared config, and later ones build on the changes of earlier
    // ones, so they cannot be reordered freely.
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string message; // the answer's message starts with it
    } cases[] = {
        {"server error", [&] { server.on("/api/launcher/latest", Reply::with_status(500)); },
         "update failed: https://launcher.drakensang.com/api/launcher/latest answered HTTP 500"},
        {"not JSON", [&] { server.on("/api/launcher/latest", Reply::text("<html>")); },
         "update failed: the update server's answer is not a JSON object"},
        {"nothing for this system",
         [&] { server.on("/api/launcher/latest", Reply::text(R"({"version":"0.2.0","platforms":{}})")); },
         "update failed: the update server offers nothing for " +
             std::string(tovrin_launcher::update::kPlatform)},
        {"unreachable",
         [&] {
             // The entry sends the host's port 443 to port 1 of the local machine, where no server
             // of the test listens. It goes in front so that it is found before the entries
             // already there. The expected message also shows that the query string is left out of
             // the reported address.
             config.connect_to.insert(config.connect_to.begin(), "closed.drakensang.com:443:127.0.0.1:1");
             config.update_endpoint = "https://closed.drakensang.com/api/launcher/latest?channel=stable";
         },
         "update failed: request to https://closed.drakensang.com/api/launcher/latest failed: "},
        {"no endpoint", [&] { config.update_endpoint.clear(); },
         "update failed: no update endpoint is configured"},
        {"no key",
         [&] {
             // The case before cleared the endpoint. It has to be set again, or this case and the
             // next would report the missing endpoint instead of the key.
             config.update_endpoint = std::string(tovrin_test::UpdateSite::kEndpoint);
             config.update_public_key.clear();
         },
         "update failed: no update public key is configured"},
        {"unreadable key", [&] { config.update_public_key = "%%%"; },
         "update failed: the update public key is not Base64"},
    };
    for (const auto& c : cases) {
        c.arrange();
        for (const std::string_view command : {"check_update", "install_update"}) {
            const auto answer = call(command, "{}");
            // This must be an assertion that stops the test, since std::get below throws if the
            // answer holds anything but an error.
            ASSERT_TRUE(answer && std::holds_alternative<tovrin_launcher::dto::CommandError>(*answer))
                << c.name << " " << command;
            const auto& error = std::get<tovrin_launcher::dto::CommandError>(*answer);
            EXPECT_EQ(error.kind, tovrin_launcher::dto::CommandKind::Network) << c.name;
            EXPECT_EQ(error.message.substr(0, c.message.size()), c.message) << c.name << " " << command;
            // A failed connection ends its message with transport details that can vary between
            // systems, so that case is compared by its beginning alone.
            if (c.name != "unreachable") {
                EXPECT_EQ(error.message, c.message) << c.name << " " << command;
            }
        }
        expect_nothing_ran();
    }
}

} // namespace
