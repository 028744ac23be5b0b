/*
 * Keeps binary secrets in the desktop Secret Service through libsecret, each one keyed by a
 * service and an account string under one schema. read, write and remove make blocking libsecret
 * calls, and fail turns any GError they report into a thrown Error. isAvailable first checks that
 * a session bus is set up, so that it never starts one. It then opens the default collection on a
 * detached thread and waits at most the given timeout.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::platform {
namespace {

// Every call passes this same static schema, so items are matched by exactly the service and
// account attributes; the null-named entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quorlin.secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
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

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, GErrorDeleter>;

// Takes ownership of `raw` and frees it as the Error is thrown; a null `raw` (write reporting
// failure without an error) gives code -1 and "no reason given".
[[noreturn]] void fail(const std::string& what, GError* raw) {
  ErrorPointer error(raw);
  std::string reason = error && error->message ? error->message : "no reason given";
  throw Error(kSecretStoreErrorDomain, error ? error->code : -1, what + ": " + reason);
}

// GLib picks a session bus from DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, and otherwise
// tries to launch one; the probe must never start a bus of its own.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code error;
  // The error_code overload never throws: a missing or unreadable path simply reads as no bus.
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

}  // namespace

std::optional<std::string> LibsecretSecretStore::read(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) fail("cannot read the secret " + service + "/" + account + " from the Secret Service", error);
  // No error and no value means no item matches, which is a normal empty result.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Secrets are binary and may hold NUL bytes, so the reported length is used rather than the
  // first NUL.
  std::string result(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return result;
}

void LibsecretSecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  std::string label = service + " (" + account + ")";
  GError* error = nullptr;
  // The Secret Service replaces an item with the same attributes in one step.
  gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  // The value was released before this check, so it is not leaked when fail throws.
  if (error || !stored) fail("cannot write the secret " + service + "/" + account + " to the Secret Service", error);
}

void LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // The returned flag is ignored, so removing an item that does not exist is not an error; only a
  // set GError throws.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) fail("cannot remove the secret " + service + "/" + account + " from the Secret Service", error);
}

bool LibsecretSecretStore::isAvailable(std::chrono::milliseconds timeout) {
  if (!sessionBusConfigured()) return false;
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool available = false;
    GCancellable* cancellable = g_cancellable_new();
    ~Probe() { g_object_unref(cancellable); }
  };
  // Shared with the detached thread, which may outlive this call after a timeout; the cancellable
  // is freed when the last holder lets go.
  auto probe = std::make_shared<Probe>();
  // GLib's calls block; the probe runs on a thread of its own so that a silent bus costs at most
  // `timeout`, after which it is cancelled and left to finish by itself.
  std::thread([probe] {
    bool available = false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, probe->cancellable, &error);
    if (service && !error) {
      SecretCollection* collection = secret_collection_for_alias_sync(
          service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, probe->cancellable, &error);
      available = collection && !error;
      if (collection) g_object_unref(collection);
    }
    if (service) g_object_unref(service);
    if (error) g_error_free(error);
    std::lock_guard lock(probe->mutex);
    probe->finished = true;
    probe->available = available;
    probe->done.notify_all();
  }).detach();
  std::unique_lock lock(probe->mutex);
  // Returns false only when `finished` is still unset at the deadline. With a 500 ms timeout and a
  // silent bus, the answer is false after about 500 ms, and the thread later records a result that
  // nobody reads.
  if (!probe->done.wait_for(lock, timeout, [&] { return probe->finished; })) {
    g_cancellable_cancel(probe->cancellable);
    return false;
  }
  return probe->available;
}

}  // namespace quorlin::platform
