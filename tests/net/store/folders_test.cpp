/*
 * Checks how the store names its folders and files: an environment's own folder, the list of other
 * cache folders that may already hold a file, and the names derived from a content path. The list
 * gives the other environments in a fixed order and the temporary folder last, and it leaves out
 * the environment's own cache however its path is written. File names are flattened from the
 * content path and then get a digest suffix or the record ending.
 */
#include "net/store/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using namespace tovrin_net;
using std::filesystem::path;
using tovrin_core::env::Environment;

TEST(FoldersTest, OtherCachesAreTheOtherEnvironmentsThenTheTemporaryFolder) {
    const store::EnvFolders splitdings =
        store::env_folders("/games/tovrin", Environment::Splitdings, "/home/u/.cache");
    // The environment itself is missing from the list and the rest keep their order, so the list
    // for Production below begins with stablebuild.
    EXPECT_EQ(splitdings.env_dir, path("/games/tovrin/splitdings"));
    EXPECT_EQ(splitdings.other_caches, (std::vector<path>{
                                           "/games/tovrin/production/DSOClient",
                                           "/games/tovrin/stablebuild/DSOClient",
                                           "/games/tovrin/bigfeature/DSOClient",
                                           "/games/tovrin/dailybuild/DSOClient",
                                           "/home/u/.cache/DSOClient",
                                       }));

    const store::EnvFolders production =
        store::env_folders("/games/tovrin", Environment::Production, "/home/u/.cache");
    EXPECT_EQ(production.env_dir, path("/games/tovrin/production"));
    ASSERT_EQ(production.other_caches.size(), 5u);
    EXPECT_EQ(production.other_caches.front(), path("/games/tovrin/stablebuild/DSOClient"));
    EXPECT_EQ(production.other_caches.back(), path("/home/u/.cache/DSOClient"));
}

TEST(FoldersTest, TheOwnCacheIsNeverAnotherCache) {
    // Four spellings of one folder. With DSOClient appended, each names Production's own cache, so
    // a plain comparison of text would let three of them through as a second entry for it.
    const path temps[] = {"/r/production", "/r/production/", "/r//production", "/r/./production"};
    for (const auto& temp : temps) {
        const store::EnvFolders folders = store::env_folders("/r", Environment::Production, temp);
        EXPECT_EQ(folders.other_caches,
                  (std::vector<path>{"/r/stablebuild/DSOClient", "/r/bigfeature/DSOClient",
                                     "/r/dailybuild/DSOClient", "/r/splitdings/DSOClient"}))
            << temp;
        // Another environment keeps it.
        EXPECT_EQ(store::env_folders("/r", Environment::Stablebuild, temp).other_caches.size(), 5u) << temp;
    }
    // A root written with doubled or trailing separators names the same folders.
    EXPECT_EQ(store::env_folders("/r//", Environment::Dailybuild, "/r/dailybuild").other_caches.size(), 4u);
}

TEST(FoldersTest, TheTemporaryFolderComesFromTheSystem) {
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, because changing the variable may invalidate the
    // pointer from getenv.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ASSERT_EQ(setenv("TMPDIR", "/home/player/tmp", 1), 0);
    const store::EnvFolders folders = store::env_folders("/r", Environment::Bigfeature);
    // The variable belongs to the whole process, so it is restored right after the one call that
    // needs it. A variable that was not set is removed again instead of being set to an empty
    // text.
    if (saved) {
        setenv("TMPDIR", saved->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(folders.other_caches.back(), path("/home/player/tmp/DSOClient"));
}

TEST(FoldersTest, CacheSubfolders) {
    EXPECT_EQ(store::bundles_dir("/r/production"), path("/r/production/DSOClient/bundles"));
    EXPECT_EQ(store::dlcache_dir("/r/production"), path("/r/production/DSOClient/dlcache"));
    EXPECT_EQ(store::path_join("/r/production/DSOClient", "a.nbd._x"),
              path("/r/production/DSOClient/a.nbd._x"));
}

TEST(FoldersTest, CacheFileNames) {
    const Md5Digest d = md5_digest("abc");
    const std::string hex = "900150983cd24fb0d6963f7d28e17f72";
    // Slashes become underscores and the digest follows after "._". In "x/__toc" the slash adds
    // one underscore to the two that were there, which gives three.
    const std::pair<std::string, std::string> flat_names[] = {
        {"bundles/required/a.nbd", "bundles_required_a.nbd._" + hex},
        {"a", "a._" + hex},
        {"a.b.c", "a.b.c._" + hex},
        {"__toc", "__toc._" + hex},
        {"x/__toc", "x___toc._" + hex},
    };
    for (const auto& [content_path, name] : flat_names) {
        EXPECT_EQ(store::flat_cache_name(content_path, d), name);
    }
    // The flat name is cut at its last dot before ".nbi" is added. "v1.2/data" first becomes
    // "v1.2_data", whose last dot lies in the former folder part, so only "v1" remains. A name
    // without a dot is kept whole.
    const std::pair<std::string, std::string> record_names[] = {
        {"bundles/required/a.nbd", "bundles_required_a.nbi"},
        {"bundles/x", "bundles_x.nbi"},
        {"a.b.c", "a.b.nbi"},
        {"x.", "x.nbi"},
        {".hidden", ".nbi"},
        {"v1.2/data", "v1.nbi"}, // the last dot of the flat name, wherever it came from
    };
    for (const auto& [content_path, name] : record_names) {
        EXPECT_EQ(store::index_record_name(content_path), name);
    }
}

} // namespace
