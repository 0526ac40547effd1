// Downloads stored as they arrive (module tovrin_net::store): the targets that `http::fetch_cdn_file_into`
// streams a content file into. They make the same files as a whole body stored through `write_atomic` or
// `load_bundle`, from the same checks, without ever holding the file whole: a loose file goes to a
// temporary file beside its versioned name; a bundle is unpacked piece by piece into its own, its header
// checked and its index record written once the container has ended. A target dropped before its finish
// removes its temporary file.
#pragma once

#include "net/http/cdn_fetch.hpp"
#include "net/store/store.hpp"

#include <string>

namespace tovrin_net::store {

// A loose content file under its versioned name in env_dir/"DSOClient".
[[nodiscard]] http::BodyTargetMaker cache_file_target(Path env_dir, std::string path, Md5Digest md5,
                                                      fs::FileSystem& fs);

// A bundle container, unpacked under its versioned name in env_dir/"DSOClient", then its index record.
[[nodiscard]] http::BodyTargetMaker bundle_target(Path env_dir, std::string path, Md5Digest md5,
                                                  fs::FileSystem& fs);

} // namespace tovrin_net::store
