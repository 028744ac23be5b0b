#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::launcher {

// The calls a client gave up on while the launcher held them for the next agent. A client that
// gives up on a call sends a cancel naming it ("notifications/cancelled", params "requestId");
// held together, the call and its cancel reach the next agent in one send, which its socket takes
// in parts as the agent reads, so the agent could start the call before the part holding its
// cancel came. Taken out before the send, such a call never reaches an agent and, as for any
// cancelled call, no answer is owed. The cancels go on: one naming nothing the agent knows changes
// nothing. Matching is the agent's: a string id by its text, a number by its value as written
// (7 and 7.0 may differ); a cancel names only a call before it.
//
//   held += readyInput;
//   dropCancelledCalls(held);  // then send `held`
class CancelledCalls {
 public:
  // A cancel is a few dozen bytes and its reason a sentence; a line this long is something else.
  static constexpr std::size_t kLongestCancel = 64 * 1024;
  // Calls larger than this (an import) are never looked into: one is rarely given up on while
  // held, and reading it would cost more than running it.
  static constexpr std::size_t kLongestCallRead = 1024 * 1024;

  // Takes out of `held` each whole request line that a cancel later in it names; how many. The
  // bytes after the last line feed (an unfinished line) stay as they are.
  static std::size_t drop(std::string& held) {
    constexpr std::string_view kCancelMethod = "notifications/cancelled";
    if (held.find(kCancelMethod) == std::string::npos) return 0;
    std::vector<Line> lines = wholeLines(held);

    std::unordered_map<std::string, std::size_t> lastCancel;  // what it names -> its line
    std::size_t lastCancelLine = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view text = lines[i].text(held);
      if (text.size() > kLongestCancel || text.find(kCancelMethod) == std::string_view::npos) continue;
      auto message = parse(text);
      if (!message.is_object() || message.contains("id")) continue;
      auto method = message.find("method");
      if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>() != kCancelMethod)
        continue;
      auto params = message.find("params");
      if (params == message.end() || !params->is_object()) continue;
      auto named = params->find("requestId");
      if (named == params->end()) continue;
      if (auto key = matchKey(*named)) lastCancel[*key] = lastCancelLine = i;
    }
    if (lastCancel.empty()) return 0;

    // A cancel names only a call before it: the lines after the last one are not read.
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < lastCancelLine; ++i) {
      std::string_view text = lines[i].text(held);
      if (text.size() > kLongestCallRead || text.find("\"id\"") == std::string_view::npos) continue;
      auto message = parse(text);
      if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
      auto key = matchKey(message["id"]);
      if (!key) continue;
      auto cancel = lastCancel.find(*key);
      if (cancel == lastCancel.end() || cancel->second <= i) continue;
      lines[i].dropped = true;
      ++dropped;
    }
    if (dropped == 0) return 0;

    std::string kept;
    kept.reserve(held.size());
    std::size_t at = 0;
    for (const Line& line : lines) {
      if (!line.dropped) continue;
      kept.append(held, at, line.begin - at);
      at = line.end;
    }
    kept.append(held, at, std::string::npos);
    held.swap(kept);
    return dropped;
  }

 private:
  struct Line {
    std::size_t begin;  // its first byte
    std::size_t end;    // past its line feed
    bool dropped = false;
    std::string_view text(const std::string& bytes) const {
      std::string_view text(bytes.data() + begin, end - begin - 1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      return text;
    }
  };

  static std::vector<Line> wholeLines(const std::string& bytes) {
    std::vector<Line> lines;
    for (std::size_t at = 0, feed; (feed = bytes.find('\n', at)) != std::string::npos; at = feed + 1)
      lines.push_back({at, feed + 1});
    return lines;
  }

  static nlohmann::json parse(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  }

  static std::optional<std::string> matchKey(const nlohmann::json& id) {
    if (id.is_string()) return "s" + id.get<std::string>();
    if (id.is_number()) return "n" + id.dump();
    return std::nullopt;
  }
};

}  // namespace quorlin::launcher
