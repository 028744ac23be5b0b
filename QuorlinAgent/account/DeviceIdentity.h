#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

// A stable identifier and a readable label of this computer, sent with the device class
// "computer" to the maker's web services. The identifier is a UUID in the shared secret item
// "com.quorlin.device"/"device-id", so the maker's programs of the user report the same device;
// the standard defaults key "com.quorlin.device.id" mirrors it for when the item cannot be
// written. The composition root builds one header writer over the process's stores, so the
// identifier is worked out once per process; the label is too.
namespace DeviceIdentity {

inline constexpr const char* kService = "com.quorlin.device";
inline constexpr const char* kAccount = "device-id";
inline constexpr const char* kMirrorKey = "com.quorlin.device.id";

std::optional<std::string> label();

// Sets "x-quorlin-device-id" to `id`, "x-quorlin-device-class" and "x-quorlin-device-label"
// (removed when there is no label), replacing earlier values of these headers.
void apply(platform::HttpRequest& request, const std::string& id);

// Sets the device headers on a request (apply), the identifier resolved over `secrets` and the
// standard defaults `mirror` at the first call and kept for every later one. A call throws while
// no identifier could be resolved (resolveID's random source failed); a later one tries again.
// Any thread.
using HeaderWriter = std::function<void(platform::HttpRequest&)>;
HeaderWriter headerWriter(std::shared_ptr<platform::SecretStore> secrets, std::shared_ptr<platform::Defaults> mirror,
                          platform::LogFunction log);

// The parts, over explicit stores.
std::string resolveID(platform::SecretStore& secrets, platform::Defaults& mirror, const platform::LogFunction& log);
std::optional<std::string> readSharedDeviceID(platform::SecretStore& secrets);
bool writeSharedDeviceID(platform::SecretStore& secrets, const std::string& id, const platform::LogFunction& log);
std::optional<std::string> validDeviceID(const std::optional<std::string>& text);
std::optional<std::string> sanitizedDeviceLabel(std::string_view name);
// The computer's name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
std::string computerName();

}  // namespace DeviceIdentity
}  // namespace quorlin::account
