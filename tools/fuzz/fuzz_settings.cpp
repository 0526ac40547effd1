// The settings file's reader: any bytes read without a crash (toml++ never sees text it would mishandle),
// and whatever record they give, sanitised, is written and read back as the same record.
#include "launcher/settings/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace settings = tovrin_launcher::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto contents = settings::read_settings_file(text);
    const auto record = settings::sanitize_settings(contents.settings);
    const std::string written = settings::render_settings(record);
    const auto back = settings::settings_from_toml(written);
    if (!back || *back != record) {
        std::abort();
    }
    (void)settings::settings_from_toml(text);
    return 0;
}
