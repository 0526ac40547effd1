// The Secret Service keyring through libsecret. Each call is synchronous and short; libsecret runs its own
// main context for it, so any thread may call.
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace tovrin_platform {

namespace {

// Describes the keyring items this store works with: one text attribute, `target`. The static
// object keeps the pointer valid between calls, and reading, writing and deleting must all pass
// this same schema. Without special flags libsecret also matches the schema's name, so another
// schema's item with an equal `target` is not found; changing the name would hide the items
// already stored.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "app.tovrin.launcher.Credential",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &kSchema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Releases the list together with the reference it holds on each item, so an item taken from it is
// valid only while the list lives.
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Takes over `raw` and frees it. A null `raw` gives just the text in `what`; otherwise the
// library's message follows after a colon.
IoError from_gerror(GError* raw, std::string_view what) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    std::string text = std::string(what);
    if (error && error->message != nullptr) {
        text += ": ";
        text += error->message;
    }
    return IoError::other(std::move(text));
}

class SecretServiceCredentials final : public Credentials {
  public:
    std::expected<std::optional<StoredCredential>, IoError> read(std::string_view target) override {
        const std::string key(target);
        GError* error = nullptr;
        // Without SECRET_SEARCH_ALL the search returns at most one item. SECRET_SEARCH_UNLOCK may
        // make the keyring ask the user to unlock it, and the call waits for that. The last
        // nullptr ends the attribute pairs.
        std::unique_ptr<GList, ListFree> items(secret_password_search_sync(
            schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK),
            nullptr, &error, "target", key.c_str(), nullptr));
        if (error != nullptr) {
            return std::unexpected(from_gerror(error, "the keyring could not be searched"));
        }
        // An empty GList is a null pointer, so no list and no error means that nothing is stored:
        // a success without a value.
        if (!items) {
            return std::optional<StoredCredential>();
        }
        auto* item = static_cast<SecretRetrievable*>(items->data);
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_retrievable_retrieve_secret_sync(item, nullptr, &error));
        if (error != nullptr) {
            return std::unexpected(from_gerror(error, "the keyring item could not be read"));
        }
        StoredCredential found;
        if (gchar* label = secret_retrievable_get_label(item)) {
            found.user = label;
            g_free(label);
        }
        // The length comes from the value because the secret may hold NUL bytes; an item without a
        // value leaves the secret empty.
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            found.secret.assign(bytes, length);
        }
        return std::optional<StoredCredential>(std::move(found));
    }

    std::expected<void, IoError> write(std::string_view target, std::string_view user,
                                       std::string_view secret) override {
        const std::string key(target);
        const std::string label(user);
        // libsecret copies the bytes into its own secure memory.
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
        GError* error = nullptr;
        // Attributes equal to an existing item's replace that item: one item per target.
        const gboolean stored =
            secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                              nullptr, &error, "target", key.c_str(), nullptr);
        // A FALSE result counts as a failure even when no error was set; from_gerror accepts the
        // null.
        if (error != nullptr || stored == FALSE) {
            return std::unexpected(from_gerror(error, "the keyring did not store the credential"));
        }
        return {};
    }

    std::expected<void, IoError> remove(std::string_view target) override {
        const std::string key(target);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "target", key.c_str(), nullptr);
        if (error != nullptr) {
            return std::unexpected(from_gerror(error, "the keyring did not delete the credential"));
        }
        // No error but nothing removed means that no item matched. The error check has to come
        // first, since a failed call returns FALSE as well.
        if (removed == FALSE) {
            return std::unexpected(IoError::other(std::string(kNoCredential)));
        }
        return {};
    }
};

} // namespace

Credentials& system_credentials() {
    static SecretServiceCredentials credentials;
    return credentials;
}

} // namespace tovrin_platform
