#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// Readers of a tool call's arguments, shared by every tool module so that a tool declares what it
// takes instead of parsing it again. They are lenient: a missing member, or one of another JSON
// type than expected, counts as absent; none of them throws, except requiredTextArgument. Pure
// functions: any thread may call them.
//
//   auto query = requiredTextArgument(arguments, "query", kDomain, decodeEntities);
//   if (auto limit = intArgument(argumentValue(arguments, "limit"))) request["limit"] = *limit;

// The code of an error for a bad or missing argument, whatever the module's domain.
inline constexpr long long kBadArgumentCode = 400;

// The error for a bad or missing argument: `domain` (the tool module's own), code 400 and
// `message`, which is what the MCP client reads.
platform::Error argumentError(std::string domain, std::string message);

// A text transformation a module applies to argument text before it is trimmed (for example the
// decoding of HTML entities); nullptr for none.
using TextDecoder = std::string (*)(std::string_view);

// The member `name` of `arguments`, or JSON null when it is missing (or arguments is no object).
const Json& argumentValue(const Json& arguments, std::string_view name);

// The member when it is text, exactly as given; nothing when missing or not text.
std::optional<std::string> textValue(const Json& arguments, std::string_view name);
// The same, or the empty text.
std::string textOrEmpty(const Json& arguments, std::string_view name);

// The member when it is text: decoded first when a decoder is given, then trimmed of white space
// and line breaks; nothing when missing, not text or empty after trimming.
std::optional<std::string> textArgument(const Json& arguments, std::string_view name, TextDecoder decode = nullptr);

// textArgument, or throws argumentError(domain, "<name> is required.") when it gives nothing.
std::string requiredTextArgument(const Json& arguments, std::string_view name, const std::string& domain,
                                 TextDecoder decode = nullptr);

// An id: a whole number (as intArgument takes it) as its decimal text, or text decoded when a
// decoder is given and trimmed; nothing when missing, empty after trimming or of another kind.
std::optional<std::string> idArgument(const Json& value, TextDecoder decode = nullptr);

// A JSON number that is no boolean, holds a whole value (12.0 counts, 12.5 does not) and is
// below 10^12 in magnitude; nothing otherwise, a number given as text included.
std::optional<std::int64_t> intArgument(const Json& value);

// A JSON number that is no boolean and holds a whole value within the signed 64-bit range (5 and
// 5.0 alike); nothing otherwise, a number given as text included.
std::optional<std::int64_t> int64Argument(const Json& value);

// True only for the JSON boolean true.
bool flagArgument(const Json& value);

// The text elements of an array, each trimmed, empty ones and others left out; nothing when the
// value is no array or nothing remains. Nothing is decoded.
std::optional<std::vector<std::string>> stringListArgument(const Json& value);

// The elements of an array that intArgument takes; nothing when no array or nothing remains.
std::optional<std::vector<std::int64_t>> intListArgument(const Json& value);

}  // namespace quorlin::mcp
