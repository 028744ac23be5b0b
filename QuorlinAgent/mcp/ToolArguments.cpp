#include "QuorlinAgent/mcp/ToolArguments.h"

#include <cmath>
#include <limits>

#include "QuorlinAgent/platform/Text.h"

namespace quorlin::mcp {
namespace {

std::optional<std::string> trimmedText(const std::string& text, TextDecoder decode) {
  std::string trimmed = platform::trimmedWhitespaceAndNewlines(decode ? decode(text) : text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

platform::Error argumentError(std::string domain, std::string message) {
  return platform::Error(std::move(domain), kBadArgumentCode, std::move(message));
}

const Json& argumentValue(const Json& arguments, std::string_view name) {
  static const Json kAbsent;
  if (!arguments.is_object()) return kAbsent;
  auto found = arguments.find(name);
  return found == arguments.end() ? kAbsent : *found;
}

std::optional<std::string> textValue(const Json& arguments, std::string_view name) {
  const Json& value = argumentValue(arguments, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string textOrEmpty(const Json& arguments, std::string_view name) {
  return textValue(arguments, name).value_or(std::string());
}

std::optional<std::string> textArgument(const Json& arguments, std::string_view name, TextDecoder decode) {
  const Json& value = argumentValue(arguments, name);
  if (!value.is_string()) return std::nullopt;
  return trimmedText(value.get_ref<const std::string&>(), decode);
}

std::string requiredTextArgument(const Json& arguments, std::string_view name, const std::string& domain,
                                 TextDecoder decode) {
  auto text = textArgument(arguments, name, decode);
  if (!text) throw argumentError(domain, std::string(name) + " is required.");
  return *text;
}

std::optional<std::string> idArgument(const Json& value, TextDecoder decode) {
  if (auto number = intArgument(value)) return std::to_string(*number);
  if (!value.is_string()) return std::nullopt;
  return trimmedText(value.get_ref<const std::string&>(), decode);
}

std::optional<std::int64_t> int64Argument(const Json& value) { return platform::jsonWholeNumber(value); }

std::optional<std::int64_t> intArgument(const Json& value) {
  constexpr std::int64_t kBound = 1'000'000'000'000;
  // Unsigned first: the JSON library counts unsigned numbers as integers too.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n >= static_cast<std::uint64_t>(kBound)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n <= -kBound || n >= kBound) return std::nullopt;
    return n;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= static_cast<double>(kBound)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool flagArgument(const Json& value) { return value.is_boolean() && value.get<bool>(); }

std::optional<std::vector<std::string>> stringListArgument(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    if (auto text = trimmedText(element.get_ref<const std::string&>(), nullptr)) texts.push_back(std::move(*text));
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

std::optional<std::vector<std::int64_t>> intListArgument(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> numbers;
  for (const auto& element : value) {
    if (auto number = intArgument(element)) numbers.push_back(*number);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

}  // namespace quorlin::mcp
