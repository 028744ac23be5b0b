#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LauncherTexts.h"
#include "MessageIDs.h"

namespace quorlin::launcher {

// The requests each connection took whole and has not answered yet, so that when a connection
// ends first (the agent gave up on a client that read too slowly, or was killed) each of them is
// answered once, by the launcher, with an error saying the request may have run, in the order the
// requests were sent: a client waits for every answer, and without one would wait for good. Not
// owed: notifications, requests answered, and every request a cancel names (the agent drops all
// those still waiting behind it, and a client that cancelled expects no answer and ignores one
// that comes), but for one the agent cannot find by its id (MessageIDs::Request::cancellable). A
// line the connection did not take whole is not its request: it goes whole to the next
// connection, which then owes it.
//
// Registered before the send, settled after it: the answer may come back before the send returns,
// and the connection may end while the send is under way, so its errors wait for the settling.
// Thread-safe: the sending side registers, settles and cancels; each receiving side answers and
// ends its own connection.
//
//   owed.sending(generation, requestsIn(bytes));         // request and where its line ends
//   std::size_t taken = connection.send(bytes);
//   output.writeLines(owed.sent(generation, taken));
//   ...                                                   // on the receiving side:
//   owed.answered(generation, key);                       // each answer relayed
//   output.writeLines(owed.ended(generation));           // at the end of the connection
class OwedAnswers {
 public:
  // A request, or a cancel, whose line ends `end` bytes into what is being sent.
  struct Sending {
    std::optional<MessageIDs::Request> request;
    std::string cancelKey;  // of a cancel
    std::size_t end = 0;
  };

  // What the line of a client's that ends `end` bytes into a send is to the connection; nothing
  // for a line that is neither a request nor a cancel.
  static std::optional<Sending> sendingOf(std::string_view line, std::size_t end) {
    if (auto request = MessageIDs::requestOf(line)) return Sending{std::move(request), {}, end};
    if (auto cancelKey = MessageIDs::cancelOf(line)) return Sending{std::nullopt, std::move(*cancelKey), end};
    return std::nullopt;
  }

  // The line answering the request of `idText` when its connection ended first: an internal
  // error (-32603), keys in the order the agent writes them.
  static std::string connectionEndedAnswer(std::string_view idText) {
    std::string line = R"({"error":{"code":-32603,"message":")";
    line.append(texts::connectionEndedBeforeAnswer).append(R"("},"id":)").append(idText);
    line.append(",\"jsonrpc\":\"2.0\"}\n");
    return line;
  }

  // The sending side is about to hand bytes to the connection of `generation`; `requests` are
  // those whose lines end in them, in order.
  void sending(std::int64_t generation, std::vector<Sending> requests) {
    std::lock_guard hold(lock_);
    Connection& connection = connections_[generation];
    connection.sending = true;
    for (const Sending& each : requests) {
      if (each.request) add(connection, *each.request);
      else cancelledLocked(each.cancelKey);
    }
    connection.inSend = std::move(requests);
  }

  // The send to the connection of `generation` is over, `taken` bytes of it taken: the requests
  // whose lines end past that are not owed there. The answers due when the connection ended
  // while the send was under way (else empty).
  std::string sent(std::int64_t generation, std::size_t taken) {
    std::lock_guard hold(lock_);
    auto found = connections_.find(generation);
    if (found == connections_.end()) return {};
    Connection& connection = found->second;
    for (const Sending& each : connection.inSend)
      if (each.request && each.end > taken) remove(connection, each.request->answerKey);
    connection.inSend.clear();
    connection.sending = false;
    if (!connection.ended) return {};
    return endLocked(found);
  }

  // The connection of `generation` relayed an answer to the request of `answerKey`.
  void answered(std::int64_t generation, const std::string& answerKey) {
    std::lock_guard hold(lock_);
    auto found = connections_.find(generation);
    if (found != connections_.end()) remove(found->second, answerKey);
  }

  // The connection of `generation` has ended: the answers owed to what it did not answer, one
  // line each, unless a send to it is under way (sent() gives them then).
  std::string ended(std::int64_t generation) {
    std::lock_guard hold(lock_);
    auto found = connections_.try_emplace(generation).first;
    found->second.ended = true;
    if (found->second.sending) return {};
    return endLocked(found);
  }

  // How many requests are owed, over every connection.
  std::size_t size() const {
    std::lock_guard hold(lock_);
    std::size_t count = 0;
    for (const auto& [generation, connection] : connections_)
      for (const auto& [answerKey, owed] : connection.owed) count += owed.sent.size();
    return count;
  }

 private:
  struct Sent {
    std::uint64_t place;  // over every connection
    bool cancellable;
  };
  struct Owed {
    std::string idText;
    std::string cancelKey;
    // Each request of the id, oldest first: a client may send the same id again before its answer.
    std::vector<Sent> sent;
  };
  struct Connection {
    std::unordered_map<std::string, Owed> owed;  // by answer key
    std::vector<Sending> inSend;
    bool sending = false;
    bool ended = false;
  };

  void add(Connection& connection, const MessageIDs::Request& request) {
    Owed& owed = connection.owed[request.answerKey];
    if (owed.sent.empty()) {
      owed.idText = request.idText;
      owed.cancelKey = request.cancelKey;
    }
    owed.sent.push_back({nextSent_++, request.cancellable});
  }

  // The client gave up on the requests a cancel names by `cancelKey`, on whichever connection
  // took them.
  void cancelledLocked(const std::string& cancelKey) {
    for (auto& [generation, connection] : connections_)
      for (auto owed = connection.owed.begin(); owed != connection.owed.end();) {
        std::vector<Sent>& sent = owed->second.sent;
        if (owed->second.cancelKey == cancelKey) std::erase_if(sent, [](const Sent& each) { return each.cancellable; });
        owed = sent.empty() ? connection.owed.erase(owed) : std::next(owed);
      }
  }

  static void remove(Connection& connection, const std::string& answerKey) {
    auto found = connection.owed.find(answerKey);
    if (found == connection.owed.end()) return;
    std::vector<Sent>& sent = found->second.sent;
    sent.erase(sent.begin());
    if (sent.empty()) connection.owed.erase(found);
  }

  // The connection stays known as ended, owing nothing: whatever it is still sent (its peer may
  // have shut only its own side) is answered by the launcher as soon as the send is over.
  std::string endLocked(std::map<std::int64_t, Connection>::iterator found) {
    std::vector<std::pair<std::uint64_t, const std::string*>> due;
    for (const auto& [answerKey, owed] : found->second.owed)
      for (const Sent& sent : owed.sent) due.emplace_back(sent.place, &owed.idText);
    std::sort(due.begin(), due.end());
    std::string answers;
    for (const auto& [sent, idText] : due) answers += connectionEndedAnswer(*idText);
    found->second.owed.clear();
    return answers;
  }

  mutable std::mutex lock_;
  std::map<std::int64_t, Connection> connections_;  // oldest first
  std::uint64_t nextSent_ = 0;                      // the place of the next request sent, over every connection
};

}  // namespace quorlin::launcher
