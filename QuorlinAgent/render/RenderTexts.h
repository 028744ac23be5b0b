/*
 * Fixed texts of the render service: the body errors carried by RenderJobSubmission::DecodeError,
 * the refusals of requests, and the failures of the page host. Several are prefixes ending in ": "
 * or "after ", onto which the code appends a field name, a detail or a time.
 */
#pragma once

#include <string_view>

// The texts of the render service that the web application, its users and the logs see, word
// for word.
namespace quorlin::render::RenderTexts {

// The field name follows directly, e.g. "missing or invalid field: shotId".
inline constexpr std::string_view missingField = "missing or invalid field: ";
inline constexpr std::string_view fieldTooLong = "field too long: ";
inline constexpr std::string_view notAnObject = "body is not a JSON object";
inline constexpr std::string_view notFound = "not found";
inline constexpr std::string_view originNotAllowed = "origin not allowed";
inline constexpr std::string_view hostNotAllowed = "host not allowed";
inline constexpr std::string_view queueFull = "render queue full";
inline constexpr std::string_view payloadTooLarge = "payload too large";
inline constexpr std::string_view busy = "render service busy";
inline constexpr std::string_view jobRecordVanished = "job record vanished";

// RenderWebViewHost appends the failure's detail, such as chromiumNotFound or a navigation's
// errorText.
inline constexpr std::string_view pageLoadFailed = "render page failed to load: ";
// hostErrorDescription appends the limit in whole seconds followed by "s".
inline constexpr std::string_view readyTimeoutPrefix = "render page not ready after ";
inline constexpr std::string_view renderTimeoutPrefix = "render timed out after ";
inline constexpr std::string_view nothingToEncode =
    "nothing to encode (static shot or no WebCodecs) \u2014 caller should fall back";
inline constexpr std::string_view badVideoPayload = "takeVideo() returned an unparsable data URL";
inline constexpr std::string_view noWebView = "no webview";
inline constexpr std::string_view invalidRenderWebURL = "invalid render web url";
inline constexpr std::string_view chromiumNotFound = "chromium not found";
inline constexpr std::string_view chromiumDidNotStart = "chromium did not start: ";
// Used as load errors by waitUntilReady; pageCrashed is also handed to failSession when the watch
// sees the page go.
inline constexpr std::string_view pageCrashed = "render page crashed";
inline constexpr std::string_view browserExited = "chromium exited";

}  // namespace quorlin::render::RenderTexts
