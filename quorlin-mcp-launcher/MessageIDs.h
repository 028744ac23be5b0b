#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "JsonGrammar.h"
#include "QuorlinAgent/platform/JsonRPCCancel.h"
#include "QuorlinAgent/platform/JsonTopLevel.h"

// What the launcher reads of the lines it relays, in one pass over each line's top level (and one
// over the grammar of a line behind a byte order mark), read as the agent reads them: which
// request a client's line is (the agent answers a line with a readable id with that id), which
// request a cancel names, and which request an agent's line answers. Lines are given without
// their line feed; a trailing carriage return is a blank.
namespace quorlin::launcher::MessageIDs {

// A request the agent owes an answer to, once it has taken its whole line.
struct Request {
  std::string idText;     // as the client wrote it, for an answer the launcher writes itself
  std::string answerKey;  // the agent echoes the id: a string by its text, a number as written
  std::string cancelKey;  // how a cancel names it (platform::idMatchKey)
  bool call = false;      // it names a method: a cancel can name it (not an answer of the client's)
  // The agent finds a request for a cancel by the id its walk over the top level shows: one
  // behind a byte order mark shows none, and runs and is answered whatever cancel follows it.
  bool cancellable = true;
};

// The key an answer's id and its request's id share, from the id's text and its match key
// (platform::idMatchKey): the agent echoes a string (perhaps escaped otherwise) and a number as
// written.
inline std::string answerKeyOf(std::string_view idText, std::string matchKey) {
  return matchKey[0] == 'n' ? "n" + std::string(idText) : std::move(matchKey);
}

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The request a message's top level shows, as the agent's walk over it reads it (it answers even
// a malformed message with the id its top level shows); nothing for a notification, a batch or
// bytes that are no message.
inline std::optional<Request> requestOfTopLevel(std::string_view message) {
  std::optional<std::string_view> id;
  bool call = false;
  bool whole = platform::JsonTopLevel(message).members(0, [&](std::string_view key, std::string_view value, bool) {
    if (platform::JsonTopLevel::keyIs(key, "id")) id = value;
    else if (platform::JsonTopLevel::keyIs(key, "method")) call = true;
    return true;
  });
  if (!whole || !id) return std::nullopt;
  auto cancelKey = platform::idMatchKey(*id);
  if (!cancelKey) return std::nullopt;
  std::string answerKey = answerKeyOf(*id, *cancelKey);
  return Request{std::string(*id), std::move(answerKey), std::move(*cancelKey), call};
}

// The request a line that starts with a byte order mark is. The agent's reader skips the mark,
// as its walk over the top level does not: it answers such a message with its id only when the
// whole of it reads, and then writes the id as its writer writes the value read (1e3 as 1000.0),
// not as the client did. The message after the mark is walked as a plain line is, and only checked
// against the reader's grammar besides: reading the whole of it, as the agent does, would hold a
// large call back from the agent for longer than relaying it takes. The walk and the reader keep
// the same "id", the last one, whenever the whole message reads.
inline std::optional<Request> requestAfterByteOrderMark(std::string_view line) {
  auto request = requestOfTopLevel(line.substr(kByteOrderMark.size()));
  if (!request || !JsonGrammar(line).reads(platform::kJsonRPCMaximumDepth)) return std::nullopt;
  // The match key holds the id's value as the writer writes a number, and a string's text.
  std::string_view value = std::string_view(request->cancelKey).substr(1);
  request->idText = request->cancelKey[0] == 'n' ? std::string(value) : nlohmann::json(value).dump();
  request->answerKey = request->cancelKey;
  request->cancellable = false;
  return request;
}

// The request a client's line is: a message whose top level is a whole object with an "id" that
// is a string or a number, as the agent sees it; nothing for a notification, a batch or bytes
// that are no message.
inline std::optional<Request> requestOf(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) return requestAfterByteOrderMark(line);
  return requestOfTopLevel(line);
}

// The key of the request a client's cancel names, by the agent's own reading of a cancel
// (platform::cancelledRequestKey); nothing for any other line.
inline std::optional<std::string> cancelOf(std::string_view line) { return platform::cancelledRequestKey(line); }

// The answer key of the request an agent's line answers: a message with an "id" and a "result"
// or an "error", and no "method". Only the members up to both are read (the agent writes the id
// before a result), so a large result is never walked, and the beginning of a line does as well
// as the whole of it.
inline std::optional<std::string> answerOf(std::string_view line) {
  std::optional<std::string_view> id;
  bool outcome = false;
  bool method = false;
  platform::JsonTopLevel(line).members(
      0,
      [&](std::string_view key, std::string_view value, bool ended) {
        if (ended && platform::JsonTopLevel::keyIs(key, "id")) id = value;
        return true;
      },
      [&](std::string_view key) {
        if (platform::JsonTopLevel::keyIs(key, "method")) method = true;
        if (platform::JsonTopLevel::keyIs(key, "result") || platform::JsonTopLevel::keyIs(key, "error")) outcome = true;
        return !method && !(outcome && id);
      });
  if (method || !outcome || !id) return std::nullopt;
  auto key = platform::idMatchKey(*id);
  if (!key) return std::nullopt;
  return answerKeyOf(*id, std::move(*key));
}

}  // namespace quorlin::launcher::MessageIDs
