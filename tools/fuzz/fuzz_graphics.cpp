// The graphics options' reader and rewriter. The input is a settings text, then (after two NUL bytes) a list
// of options as "name=value" items separated by NUL bytes. Reading any text gives options or an error; a
// rewrite with the given options, and one with the options just read, either is refused or gives a text
// that differs only in the start tag and reads back to exactly the options written.
#include "launcher/game_settings/graphics.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace gs = tovrin_launcher::game_settings;
using tovrin_launcher::dto::GameOption;

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::vector<GameOption> options_of(std::string_view list) {
    std::vector<GameOption> options;
    while (!list.empty()) {
        const auto end = list.find('\0');
        const auto item = list.substr(0, end);
        const auto equals = item.find('=');
        options.push_back({std::string(item.substr(0, equals)), equals == std::string_view::npos
                                                                    ? std::string()
                                                                    : std::string(item.substr(equals + 1))});
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return options;
}

void check_rewrite(std::string_view text, const std::vector<GameOption>& options) {
    const auto written = gs::rewrite_graphics(text, options);
    if (!written) {
        return;
    }
    const auto old_tag = gs::find_start_tag(text);
    const auto new_tag = gs::find_start_tag(*written);
    require(old_tag && new_tag);
    require(new_tag->start == old_tag->start && new_tag->self_closing == old_tag->self_closing);
    const std::string_view out = *written;
    require(out.substr(0, new_tag->start) == text.substr(0, old_tag->start));
    require(out.substr(new_tag->end) == text.substr(old_tag->end));
    const auto back = gs::read_graphics_options(out);
    require(back && *back == options);
    const auto again = gs::rewrite_graphics(out, options);
    require(again && *again == out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find(std::string_view("\0\0", 2));
    const auto text = input.substr(0, split);
    const auto list = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

    const auto read = gs::read_graphics_options(text);
    check_rewrite(text, options_of(list));
    if (read) {
        check_rewrite(text, *read);
    }
    return 0;
}
