/*
 * Turns records into JSON trees through `write_value`, and into text by passing those trees to
 * `dump`. The serialize functions that take `out` append to it, so text already there stays.
 */
#include "launcher/dto/json.hpp"

namespace tovrin_launcher::dto {

Json write_window(const Window& window) {
    Json json = Json::object();
    // Written first because `ordered_json` keeps insertion order; modes other than `Windowed`
    // yield this tag alone.
    json[std::string(kWindowTag)] = write_value(window.mode);
    if (window.mode == Window::Mode::Windowed) {
        write_members(json, window, WindowedInfo::members);
    }
    return json;
}

void to_json(Json& json, const Window& window) {
    json = write_window(window);
}

void to_json(Json& json, const Clients& clients) {
    json = write_value(clients);
}

void to_json(Json& json, Stage stage) {
    json = write_value(stage);
}

std::string dump(const Json& json) {
    // Indent -1 keeps the text on one line; `replace` matters because the default strict handler
    // throws on invalid UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json serialize_profiles(const Profiles& profiles) {
    return write_value(profiles);
}

void serialize_settings(const Settings& settings, std::string& out) {
    out += dump(write_value(settings));
}

void serialize_prep(const Prep& prep, std::string& out) {
    out += dump(write_value(prep));
}

void serialize_client(const std::vector<Client>& clients, std::string& out) {
    out += dump(write_value(clients));
}

void serialize_account(const std::vector<Account>& accounts, std::string& out) {
    out += dump(write_value(accounts));
}

} // namespace tovrin_launcher::dto
