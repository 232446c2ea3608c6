#include "platform/secret_store_keyring.h"

#include <libsecret/secret.h>

namespace lumvale::platform::keyring {
namespace {

const SecretSchema kSchema = {
    "org.pelmora.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Takes the GError, giving an Error with `what` as context; frees the GError.
Error take_error(GError* error, std::string_view what) {
  std::string message = error && error->message ? error->message : "unknown keyring error";
  if (error) g_error_free(error);
  return Error(std::move(message)).add_context(std::string(what));
}

}  // namespace

bool answers() {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "name", "(keyring probe)", nullptr);
  if (value) secret_value_unref(value);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

Result<void> put(std::string_view name, std::string_view value) {
  std::string name_z(name);
  std::string label = "Pelmora credential " + name_z;
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                  nullptr, &error, "name", name_z.c_str(), nullptr);
  secret_value_unref(secret);
  if (!ok || error) return fail(take_error(error, "Failed to store the credential in the keyring"));
  return {};
}

Result<std::optional<std::string>> get(std::string_view name) {
  std::string name_z(name);
  GError* error = nullptr;
  SecretValue* secret =
      secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "name", name_z.c_str(), nullptr);
  if (error) {
    if (secret) secret_value_unref(secret);
    return fail(take_error(error, "Failed to read the credential from the keyring"));
  }
  if (!secret) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> remove(std::string_view name) {
  std::string name_z(name);
  GError* error = nullptr;
  // FALSE without an error only means there was nothing to remove.
  secret_password_clear_sync(&kSchema, nullptr, &error, "name", name_z.c_str(), nullptr);
  if (error) return fail(take_error(error, "Failed to remove the credential from the keyring"));
  return {};
}

}  // namespace lumvale::platform::keyring
