/*
 * Works out this computer's identifier and label and sets them as request headers. resolveID takes
 * a valid UUID from the shared secret item, else the mirror's, else a new upper-case one. It tries
 * to add that to the item, reads the item again so an identifier another process added wins, and
 * mirrors the choice. headerWriter resolves once per writer under a lock and applies the headers
 * to each request. The label is the machine name reduced to printable ASCII.
 */
#include "QuorlinAgent/account/DeviceIdentity.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <mutex>

#include "QuorlinAgent/account/SecretStatus.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::account::DeviceIdentity {
namespace {

// The form is 8-4-4-4-12 hex digits with dashes at 8, 13, 18 and 23; either letter case is
// accepted.
bool isUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string newIdentifier() {
  std::string id = platform::randomUUID();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  return id;
}

// Removes every header of that name in any ASCII case, then adds one, so a request carries at most
// one; a null value only removes.
void setHeader(platform::HttpRequest& request, const std::string& name, const std::optional<std::string>& value) {
  auto sameName = [&](const auto& header) { return platform::equalsIgnoringASCIICase(header.first, name); };
  std::erase_if(request.headers, sameName);
  if (value) request.headers.emplace_back(name, *value);
}

void writeMirror(platform::Defaults& mirror, const std::string& id) {
  try {
    mirror.set(kMirrorKey, id);
  } catch (const std::exception&) {
    // The identifier still serves this run; only its stability across launches suffers.
  }
}

// Decodes the scalar at `i` of UTF-8 text (replacement for malformed bytes); returns its length.
std::size_t scalarAt(std::string_view s, std::size_t i, std::uint32_t& scalar) {
  unsigned char lead = s[i];
  // The lead byte gives the length: below 0x80 one, 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 up four.
  // A stray continuation byte, or a sequence cut off by the end, counts as one byte and becomes
  // U+FFFD.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + length > s.size()) length = 1;
  if (length == 1) {
    scalar = lead < 0x80 ? lead : 0xFFFD;
    return 1;
  }
  // The lead keeps its low bits and each continuation adds six; e.g. C3 A9 gives (0x03 << 6) |
  // 0x29 = 0xE9.
  scalar = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return length;
}

}  // namespace

std::optional<std::string> validDeviceID(const std::optional<std::string>& text) {
  if (!text || !isUUIDText(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> readSharedDeviceID(platform::SecretStore& secrets) {
  try {
    auto data = secrets.read(kService, kAccount);
    // Text that is not UTF-8 is treated like a missing item, and so is any thrown error.
    if (!data || !platform::isValidUTF8(*data)) return std::nullopt;
    return data;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool writeSharedDeviceID(platform::SecretStore& secrets, const std::string& id, const platform::LogFunction& log) {
  // The item is only ever added: one that exists already, whatever it holds, is left alone.
  std::int32_t status = kSecretSuccess;
  try {
    // Any existing item counts as a duplicate, so a failed or duplicate add is only logged and
    // reported as false.
    if (secrets.read(kService, kAccount)) status = kSecretDuplicateItem;
    else secrets.write(kService, kAccount, id);
  } catch (const std::exception& error) {
    status = secretStatus(error);
  }
  if (status == kSecretSuccess) return true;
  if (log) log("DeviceIdentity: shared write status=" + std::to_string(status) + " (falling back to local mirror)");
  return false;
}

std::string resolveID(platform::SecretStore& secrets, platform::Defaults& mirror, const platform::LogFunction& log) {
  if (auto shared = validDeviceID(readSharedDeviceID(secrets))) {
    writeMirror(mirror, *shared);
    return *shared;
  }
  std::string candidate;
  // A random-source failure in newIdentifier propagates out of resolveID.
  if (auto mirrored = validDeviceID(mirror.stringValue(kMirrorKey))) candidate = *mirrored;
  else candidate = newIdentifier();
  // The result is ignored: the read that follows decides either way.
  writeSharedDeviceID(secrets, candidate, log);
  // Another process may have added its identifier in between: a valid one in the item wins.
  std::string chosen = validDeviceID(readSharedDeviceID(secrets)).value_or(candidate);
  writeMirror(mirror, chosen);
  return chosen;
}

// Curly quotes become straight ones and anything outside printable ASCII becomes a space. Runs of
// spaces and leading spaces are dropped, and copying stops past 63 characters before the final
// trim. For example, "Lab’s  Box\n" gives "Lab's Box". Empty text gives nothing.
std::optional<std::string> sanitizedDeviceLabel(std::string_view name) {
  std::string label;
  for (std::size_t i = 0; i < name.size();) {
    std::uint32_t scalar = 0;
    i += scalarAt(name, i, scalar);
    if (scalar == 0x2019 || scalar == 0x2018) scalar = '\'';
    else if (scalar == 0x201C || scalar == 0x201D) scalar = '"';
    char c = scalar >= 0x20 && scalar <= 0x7E ? static_cast<char>(scalar) : ' ';
    if (c == ' ' && (label.empty() || label.back() == ' ')) continue;
    label += c;
    if (label.size() > 63) break;
  }
  label = platform::trimmedASCIIWhitespace(label);
  if (label.empty()) return std::nullopt;
  return label;
}

std::string computerName() {
  std::ifstream machineInfo("/etc/machine-info");
  std::string line;
  while (std::getline(machineInfo, line)) {
    // The first non-empty PRETTY_HOSTNAME value wins, with a matching pair of surrounding quotes
    // removed; a missing file yields no lines.
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  char host[256] = {};
  // The zeroed buffer and the size minus one keep a terminator even when the name is truncated.
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

std::optional<std::string> label() {
  // A function-local static, so it is computed once per process; later name changes are not seen.
  static const std::optional<std::string> computed = sanitizedDeviceLabel(computerName());
  return computed;
}

void apply(platform::HttpRequest& request, const std::string& id) {
  setHeader(request, "x-quorlin-device-id", id);
  setHeader(request, "x-quorlin-device-class", "computer");
  setHeader(request, "x-quorlin-device-label", label());
}

HeaderWriter headerWriter(std::shared_ptr<platform::SecretStore> secrets, std::shared_ptr<platform::Defaults> mirror,
                          platform::LogFunction log) {
  struct Resolved {
    std::mutex mutex;
    std::optional<std::string> id;
  };
  auto resolved = std::make_shared<Resolved>();
  // Copies of the writer share resolved, and so share one identifier.
  return [resolved, secrets = std::move(secrets), mirror = std::move(mirror),
          log = std::move(log)](platform::HttpRequest& request) {
    std::string id;
    {
      // Held while the first identifier is made, so two first requests never make two.
      std::lock_guard lock(resolved->mutex);
      // If resolveID throws, id stays unset and the lock is released, so the next request tries
      // again.
      if (!resolved->id) resolved->id = resolveID(*secrets, *mirror, log);
      id = *resolved->id;
    }
    DeviceIdentity::apply(request, id);
  };
}

}  // namespace quorlin::account::DeviceIdentity
