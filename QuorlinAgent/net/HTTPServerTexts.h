#pragma once

#include <string_view>

// The bodies of the HTTP server's own replies, word for word: clients and their users see them.
namespace quorlin::net::HTTPServerTexts {

inline constexpr std::string_view textPlain = "text/plain";

inline constexpr std::string_view badRequest = "bad request";
inline constexpr std::string_view badContentLength = "bad content-length";
inline constexpr std::string_view busy = "too many requests at once";
inline constexpr std::string_view forbidden = "forbidden";
inline constexpr std::string_view notFound = "not found";
inline constexpr std::string_view payloadTooLarge = "payload too large";
inline constexpr std::string_view transferEncodingNotSupported = "transfer-encoding not supported";

}  // namespace quorlin::net::HTTPServerTexts
