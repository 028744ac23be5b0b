#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "QuorlinAgent/platform/Random.h"

namespace quorlin::gravellion {

platform::Error gravellionError(long long code, std::string message) {
  return platform::Error("gravellion", code, std::move(message));
}

std::string newUUID() {
  std::string uuid = platform::randomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

std::string isoDateTime(platform::Date date) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::optional<std::string> textArgumentValue(const platform::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string textOrEmpty(const platform::Json& arguments, std::string_view key) {
  return textArgumentValue(arguments, key).value_or(std::string());
}

}  // namespace quorlin::gravellion
