/*
 * Reads the MCP tool arguments of the web-service tools out of a JSON object. Each reader turns a
 * missing member, a wrong JSON type or text that trims to empty into an empty optional rather than
 * an error. argumentValue is the one lookup the single readers build on. The list readers keep
 * only the elements that pass the single-value rules, and addScopeFlags writes both scope flags
 * into an outgoing request.
 */
#include "QuorlinAgent/gravellion/GravellionToolArguments.h"

#include <cmath>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {
namespace {

std::string decodedIfAsked(const std::string& text, bool decodeEntities) {
  // Text without an '&' cannot hold an entity, so it comes back unchanged without going through
  // the decoder.
  if (!decodeEntities || text.find('&') == std::string::npos) return text;
  return decodeHTMLEntities(text);
}

}  // namespace

platform::Error gravellionBadRequest(std::string message) {
  return gravellionError(400, std::move(message));
}

const Json& argumentValue(const Json& arguments, std::string_view name) {
  // One shared null is returned by reference, so a missing member costs no allocation and the
  // reference stays valid for the program's life.
  static const Json kAbsent;
  if (!arguments.is_object()) return kAbsent;
  auto found = arguments.find(std::string(name));
  return found == arguments.end() ? kAbsent : *found;
}

std::optional<std::string> textArgument(const Json& arguments, std::string_view name, bool decodeEntities) {
  const Json& value = argumentValue(arguments, name);
  if (!value.is_string()) return std::nullopt;
  std::string text = platform::trimmedWhitespaceAndNewlines(decodedIfAsked(value.get<std::string>(), decodeEntities));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> idArgument(const Json& value) {
  // Numbers are tried first, so 42 and 42.0 both become "42"; the text "42" takes the text path
  // and is kept as written after trimming.
  if (auto number = intArgument(value)) return std::to_string(*number);
  if (!value.is_string()) return std::nullopt;
  std::string text = platform::trimmedWhitespaceAndNewlines(decodedIfAsked(value.get<std::string>(), true));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> intArgument(const Json& value) {
  // The bound is exclusive on magnitude: 999999999999 passes, while 1000000000000 and
  // -1000000000000 give nothing.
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
    // This rejects NaN and infinity, fractions such as 12.5, and values at or beyond the bound,
    // while 12.0 passes and becomes 12. The bound check comes before the cast, so the double
    // always fits in int64.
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
    // Non-text elements are skipped rather than failing the whole list, e.g. [" a ", 3, "", "b"]
    // yields {"a", "b"}.
    if (!element.is_string()) continue;
    std::string text = platform::trimmedWhitespaceAndNewlines(element.get_ref<const std::string&>());
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // An array with nothing usable, [] included, reads as absent.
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

void addScopeFlags(const Json& arguments, Json& request) {
  // Both keys are written on every call, so a request always states its scope; a missing member,
  // the string "true" or the number 1 all give false.
  request["includeShared"] = flagArgument(argumentValue(arguments, "includeShared"));
  request["includeCommunity"] = flagArgument(argumentValue(arguments, "includeCommunity"));
}

}  // namespace quorlin::gravellion
