/*
 * Builds a whole game world in memory in the constructor, from the inside out: file contents
 * first, then the bundles that hold some of them, then the directory tables, and last the root
 * table. That order is forced, because each layer contains the digests or bytes of the one before.
 * The finished files sit in a shared Files object, and a map from remote path to file points into
 * it. The query methods select from these lists by scope, and the handler answers requests from
 * the map.
 */
#include "tests/support/game_world.hpp"

#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "net/sync/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <system_error>

namespace tovrin_test {

using tovrin_core::scope::Scope;
using tovrin_net::Md5Digest;

namespace {

// Low byte first: 0x0102 becomes the bytes 02 01.
void put_u16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) {
        b.push_back(static_cast<char>((v >> s) & 0xff));
    }
}

std::string pack(const std::string& bytes, int level) {
    const auto packed = tovrin_net::store::pack_container(
        tovrin_net::store::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        level);
    return std::string(packed.begin(), packed.end());
}

// Keeps a reference to the spec, which must outlive it. All contents draw from one generator, so
// adding, dropping or reordering a contents() call changes every file made after it, even with the
// same seed.
class Maker {
  public:
    explicit Maker(const WorldSpec& spec) : spec_(spec), random_(spec.seed) {}

    // A game file's contents: text-like (compressible) or random bytes.
    std::string contents(std::string_view label) {
        // A file_size of 1500 gives sizes from 750 to 2250. The lower limit of 1 and the max below
        // keep the range valid for a file_size of 0, where both ends become 1.
        const std::size_t low = std::max<std::size_t>(spec_.file_size / 2, 1);
        const std::size_t high = std::max(low, spec_.file_size + spec_.file_size / 2);
        const std::size_t size = std::uniform_int_distribution<std::size_t>(low, high)(random_);
        std::string out;
        out.reserve(size);
        if (spec_.random_bytes) {
            // Each draw yields eight bytes, lowest first, and the inner size check cuts the last
            // draw short.
            while (out.size() < size) {
                const std::uint64_t v = random_();
                for (int i = 0; i < 8 && out.size() < size; ++i) {
                    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
                }
            }
            return out;
        }
        static constexpr std::string_view words[] = {"rune ",  "dragon ", "shield ", "ember ", "moon ",
                                                     "quest ", "gold ",   "forge ",  "ash ",   "tide "};
        // Starting with the label keeps files apart even when the random words happen to agree.
        out.append(label);
        out.push_back('\n');
        while (out.size() < size) {
            out.append(words[random_() % std::size(words)]);
        }
        // The last word usually runs past the size and is cut here. A size shorter than the label
        // cuts the label itself.
        out.resize(size);
        return out;
    }

    // The digest is taken over the packed bytes, so a change of zlib_level can change the file's
    // names as well. Bundles replace stored_md5 afterwards.
    WorldFile served_file(std::string path, const std::string& raw) {
        WorldFile file;
        file.path = std::move(path);
        file.served = pack(raw, spec_.zlib_level);
        file.md5 = tovrin_net::md5_digest(file.served);
        file.stored_md5 = file.md5;
        return file;
    }

  private:
    const WorldSpec& spec_;
    std::mt19937_64 random_;
};

// One line per entry, such as "res/d0|d|" followed by the digest; the kind is 'f' for a file and
// 'd' for a directory.
std::string table_text(const std::vector<std::tuple<std::string, char, Md5Digest>>& lines) {
    std::string text;
    for (const auto& [path, kind, md5] : lines) {
        text += fmt::format("{}|{}|{}\n", path, kind, tovrin_net::md5_display(md5));
    }
    return text;
}

} // namespace

std::string WorldFile::remote() const {
    return "/cdndata/" + path + "." + tovrin_net::md5_display(md5) + ".nz";
}

std::string WorldFile::cache_name() const {
    return tovrin_net::store::flat_cache_name(path, md5);
}

// Lays out header, names, entry table and data, in that order. Name offsets count from the start
// of the names block and data offsets from the start of the data, while the header's offsets count
// from the start of the file. Name lengths must fit 16 bits, and sizes and offsets 32 bits.
std::string make_bundle_bytes(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    std::vector<std::uint32_t> name_offsets;
    for (const auto& [name, _] : files) {
        // Taken before the length prefix is added, so it points at the prefix. Names "a" and "bc"
        // get offsets 0 and 3.
        name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
        put_u16(names, static_cast<std::uint16_t>(name.size()));
        names += name;
    }
    const auto names_offset = static_cast<std::uint32_t>(tovrin_net::store::kBundleHeaderLen);
    const auto table_offset = static_cast<std::uint32_t>(names_offset + names.size());
    const auto data_offset =
        static_cast<std::uint32_t>(table_offset + tovrin_net::store::kBundleEntryLen * files.size());
    std::string out(tovrin_net::store::kBundleMagic);
    put_u32(out, static_cast<std::uint32_t>(files.size()));
    put_u32(out, names_offset);
    put_u32(out, table_offset);
    put_u32(out, data_offset);
    out += names;
    std::uint32_t data_at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& contents = files[i].second;
        // The fields of an entry must add up to kBundleEntryLen, since data_offset was computed
        // from it. The digest goes in as display text, not as raw bytes.
        put_u32(out, name_offsets[i]);
        out += tovrin_net::md5_display(tovrin_net::md5_digest(contents));
        put_u32(out, data_at);
        put_u32(out, static_cast<std::uint32_t>(contents.size()));
        data_at += static_cast<std::uint32_t>(contents.size());
    }
    for (const auto& [_, contents] : files) {
        out += contents;
    }
    return out;
}

GameWorld::GameWorld(const WorldSpec& spec) : files_(std::make_shared<Files>()) {
    Maker maker(spec);
    const std::size_t bundle_count = spec.required_bundles + spec.optional_bundles;

    // Loose directories first: the covered files' contents go into the bundles.
    std::vector<std::string> dirs;
    std::vector<std::vector<std::tuple<std::string, char, Md5Digest>>> dir_lines(spec.loose_dirs);
    std::vector<std::vector<std::pair<std::string, std::string>>> bundle_files(bundle_count);
    std::vector<std::vector<Md5Digest>> bundle_file_md5s(bundle_count);
    std::size_t covered_index = 0;
    for (std::size_t d = 0; d < spec.loose_dirs; ++d) {
        const std::string dir = fmt::format("res/d{}", d);
        dirs.push_back(dir);
        for (std::size_t j = 0; j < spec.loose_per_dir + spec.covered_per_dir; ++j) {
            const std::string path = fmt::format("{}/f{:04}.dat", dir, j);
            const std::string raw = maker.contents(path);
            WorldFile file = maker.served_file(path, raw);
            dir_lines[d].emplace_back(file.path, 'f', file.md5);
            // Covered files are dealt to the bundles in turn. By default 3 directories with 2
            // covered files each give 6 files for 12 bundles, so bundles 0 to 5 get one each: the
            // four required ones and the first two optional ones. Without any bundles these files
            // count as loose.
            if (j >= spec.loose_per_dir && bundle_count > 0) {
                // A bundle holds the file as the mirrors serve it, under the same digest.
                auto& held = bundle_files[covered_index % bundle_count];
                held.emplace_back(file.path, file.served);
                ++covered_index;
                files_->covered.push_back(std::move(file));
            } else {
                files_->loose.push_back(std::move(file));
            }
        }
    }
    // Without loose directories there is no dirs[0] to name.
    if (!dir_lines.empty()) {
        // Only the root table's directories are followed; this one is never fetched.
        dir_lines[0].emplace_back(dirs[0] + "/sub", 'd', tovrin_net::md5_digest("not served"));
    }

    // Bundles.
    std::vector<std::tuple<std::string, char, Md5Digest>> required_lines, optional_lines;
    for (std::size_t b = 0; b < bundle_count; ++b) {
        // Required bundles take the first indexes. Optional names start again at zero: with 4
        // required bundles, index 4 becomes o0000.
        const bool required = b < spec.required_bundles;
        const std::string path = required
                                     ? fmt::format("bundles/required/r{:04}.nbd", b)
                                     : fmt::format("bundles/optional/o{:04}.nbd", b - spec.required_bundles);
        auto held = bundle_files[b];
        for (std::size_t k = 0; k < spec.files_per_bundle; ++k) {
            const std::string name = fmt::format("data/b{}/g{}.bin", b, k);
            held.emplace_back(name, maker.contents(name));
        }
        const std::string unpacked = make_bundle_bytes(held);
        WorldFile file = maker.served_file(path, unpacked);
        // Replaces the served digest, because the cache holds a bundle unpacked.
        file.stored_md5 = tovrin_net::md5_digest(unpacked);
        // Sums the packed sizes, not the unpacked ones.
        deploy_size_ += file.served.size();
        if (required) {
            required_size_ += file.served.size();
            required_lines.emplace_back(file.path, 'f', file.md5);
            files_->required.push_back(std::move(file));
        } else {
            optional_lines.emplace_back(file.path, 'f', file.md5);
            files_->optional.push_back(std::move(file));
        }
    }

    // Tables: every directory's, then the root's.
    std::vector<std::tuple<std::string, char, Md5Digest>> root_lines;
    std::vector<WorldFile> dir_tables;
    // The lines must be complete before this call, since the root entry takes the digest of the
    // packed table.
    auto add_table = [&](const std::string& dir,
                         const std::vector<std::tuple<std::string, char, Md5Digest>>& lines) {
        WorldFile table = maker.served_file(dir + "/__toc", table_text(lines));
        root_lines.emplace_back(dir, 'd', table.md5);
        dir_tables.push_back(std::move(table));
    };
    add_table("bundles/required", required_lines);
    add_table("bundles/optional", optional_lines);
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        add_table(dirs[d], dir_lines[d]);
    }
    // A file entry of the root table: a sync ignores it.
    root_lines.emplace_back("version.txt", 'f', tovrin_net::md5_digest("not served either"));
    // Comes after all add_table calls, because its text holds the digests of the other tables.
    WorldFile root = maker.served_file(std::string(tovrin_net::sync::kRootTocPath), table_text(root_lines));
    root_key_ = root.md5;
    files_->tables.push_back(std::move(root));
    for (auto& t : dir_tables) {
        files_->tables.push_back(std::move(t));
    }

    // The map stores addresses of vector elements, so it is filled only once the lists are
    // complete; a later push_back could move the files and leave the pointers dangling.
    for (const auto* list :
         {&files_->required, &files_->optional, &files_->loose, &files_->covered, &files_->tables}) {
        for (const auto& file : *list) {
            by_remote_.emplace(file.remote(), &file);
        }
    }
}

// Includes the covered files, which the mirrors serve although fetched_remotes() leaves them out.
std::uint64_t GameWorld::served_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [_, file] : by_remote_) {
        total += file->served.size();
    }
    return total;
}

// Tables and required bundles belong to every scope, optional bundles to all but Required, and
// loose files to Complete alone. Covered files are left out, as a bundle already holds them.
std::set<std::string> GameWorld::cache_names(Scope scope) const {
    std::set<std::string> names;
    for (const auto& t : files_->tables) {
        names.insert(t.cache_name());
    }
    for (const auto& b : files_->required) {
        names.insert(b.cache_name());
    }
    if (scope != Scope::Required) {
        for (const auto& b : files_->optional) {
            names.insert(b.cache_name());
        }
    }
    if (scope == Scope::Complete) {
        for (const auto& f : files_->loose) {
            names.insert(f.cache_name());
        }
    }
    return names;
}

// Only bundles have index records, so Complete gives the same names as Full.
std::set<std::string> GameWorld::index_names(Scope scope) const {
    std::set<std::string> names;
    for (const auto& b : files_->required) {
        names.insert(tovrin_net::store::index_record_name(b.path));
    }
    if (scope != Scope::Required) {
        for (const auto& b : files_->optional) {
            names.insert(tovrin_net::store::index_record_name(b.path));
        }
    }
    return names;
}

// Must select the same lists as cache_names(), here by remote path.
std::set<std::string> GameWorld::fetched_remotes(Scope scope) const {
    std::set<std::string> remotes;
    for (const auto& t : files_->tables) {
        remotes.insert(t.remote());
    }
    for (const auto& b : files_->required) {
        remotes.insert(b.remote());
    }
    if (scope != Scope::Required) {
        for (const auto& b : files_->optional) {
            remotes.insert(b.remote());
        }
    }
    if (scope == Scope::Complete) {
        for (const auto& f : files_->loose) {
            remotes.insert(f.remote());
        }
    }
    return remotes;
}

Handler GameWorld::handler() const {
    // The map holds bare pointers into Files, so the handler has to keep this share of it. The map
    // is copied once, and copies of the handler share that copy.
    auto files = files_;
    auto index = std::make_shared<const std::map<std::string, const WorldFile*>>(by_remote_);
    return [files, index](const RecordedRequest& request) {
        auto it = index->find(request.path);
        if (it == index->end()) {
            return Reply::with_status(404);
        }
        return Reply::bytes(it->second->served);
    };
}

std::set<std::string> folder_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw: a missing folder ends the loop at once, and a failure
    // midway returns the names gathered so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

} // namespace tovrin_test
