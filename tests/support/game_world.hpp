// A generated game world for the content tests and benchmarks: bundles, loose files and the tables of
// contents that list them, packed as the content servers deliver them, with the sizes a game manifest would
// name, and a handler that serves it from local HTTPS servers acting as mirrors.
//
//   tovrin_test::GameWorld world({.required_bundles = 4, .optional_bundles = 8});
//   server.otherwise(world.handler());                      // every mirror serves the same files
//   ... sync with world.root_key(), world.deploy_size(), world.required_size() ...
//   EXPECT_EQ(cache_names(env_dir), world.cache_names(Scope::Full));
//
// The root table lists "bundles/required", "bundles/optional" and `loose_dirs` directories "res/dN", plus a
// root file entry and, inside the first loose directory, a nested directory entry (both of which a sync
// ignores; neither is served). Some entries of each loose directory are also held by a bundle ("covered").
#pragma once

#include "core/scope/scope.hpp"
#include "net/net_error.hpp"
#include "tests/support/https_server.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovrin_test {

struct WorldSpec {
    std::uint32_t seed = 1;
    std::size_t required_bundles = 4;
    std::size_t optional_bundles = 8;
    std::size_t files_per_bundle = 4; // game files inside each bundle, besides the covered ones
    std::size_t loose_dirs = 3;
    std::size_t loose_per_dir = 30;  // loose files of each directory that no bundle holds
    std::size_t covered_per_dir = 2; // files of each directory that a bundle holds as well
    std::size_t file_size = 1500;    // mean bytes of a game file (each between half and 1.5 times this)
    int zlib_level = 6;
    bool random_bytes = false; // incompressible content instead of text
};

// One file as the mirrors serve it.
struct WorldFile {
    std::string path;          // content path
    tovrin_net::Md5Digest md5; // of the served bytes; names the file on the mirrors and in the cache
    std::string served;        // the "__ZN" container the mirrors answer with
    // For a bundle: the MD5 of the unpacked bundle (the cache holds it unpacked); else the served MD5.
    tovrin_net::Md5Digest stored_md5;
    // The content path on the mirrors, with a leading "/": "/cdndata/" + path + "." + md5 + ".nz".
    [[nodiscard]] std::string remote() const;
    // The cache's versioned name of the file.
    [[nodiscard]] std::string cache_name() const;
};

class GameWorld {
  public:
    explicit GameWorld(const WorldSpec& spec = {});

    [[nodiscard]] const tovrin_net::Md5Digest& root_key() const { return root_key_; }
    // The bytes of every bundle container, and of the required ones: what the game manifest names.
    [[nodiscard]] std::uint64_t deploy_size() const { return deploy_size_; }
    [[nodiscard]] std::uint64_t required_size() const { return required_size_; }

    [[nodiscard]] const std::vector<WorldFile>& required_bundles() const { return files_->required; }
    [[nodiscard]] const std::vector<WorldFile>& optional_bundles() const { return files_->optional; }
    // Files listed by the loose directories that no bundle holds.
    [[nodiscard]] const std::vector<WorldFile>& loose_files() const { return files_->loose; }
    // Files listed by the loose directories that a bundle holds too.
    [[nodiscard]] const std::vector<WorldFile>& covered_files() const { return files_->covered; }
    // The root table first, then the table of every directory in root order.
    [[nodiscard]] const std::vector<WorldFile>& tables() const { return files_->tables; }

    // Every file the mirrors serve, by remote path.
    [[nodiscard]] const std::map<std::string, const WorldFile*>& by_remote() const { return by_remote_; }
    // Bytes served in all.
    [[nodiscard]] std::uint64_t served_bytes() const;

    // The names that "DSOClient" holds after a sync of the scope (the "bundles" folder left out), and the
    // index record names in "DSOClient/bundles".
    [[nodiscard]] std::set<std::string> cache_names(tovrin_core::scope::Scope scope) const;
    [[nodiscard]] std::set<std::string> index_names(tovrin_core::scope::Scope scope) const;
    // The remote paths a first sync of the scope fetches.
    [[nodiscard]] std::set<std::string> fetched_remotes(tovrin_core::scope::Scope scope) const;

    // Answers every served path with its bytes, anything else with 404. The handler shares the world's
    // files; it stays valid after the world is gone.
    [[nodiscard]] Handler handler() const;

  private:
    struct Files {
        std::vector<WorldFile> required, optional, loose, covered, tables;
    };
    std::shared_ptr<Files> files_;
    std::map<std::string, const WorldFile*> by_remote_;
    tovrin_net::Md5Digest root_key_;
    std::uint64_t deploy_size_ = 0;
    std::uint64_t required_size_ = 0;
};

// The file names in a folder (sub-folders included); empty when it does not exist.
[[nodiscard]] std::set<std::string> folder_names(const std::filesystem::path& folder);

// Builds an unpacked bundle file ("_B3NHB3N") holding the given files (content path, contents).
[[nodiscard]] std::string make_bundle_bytes(const std::vector<std::pair<std::string, std::string>>& files);

} // namespace tovrin_test
