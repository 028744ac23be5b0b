#pragma once

#include <memory>
#include <string>
#include <utility>

namespace quorlin::mcp {

// The "result" of a reply already written by the canonical writer. Copies share one text, so the
// tool list, written once, goes into every reply that lists the tools; the one holder left takes
// the text over when the reply is encoded, so a tool's result of many megabytes is never held
// twice. The text is made only from a string moved in and is never changed while it is shared:
// what a holder takes over is always its own.
//
// Copies may live on different threads; one object is used by one thread at a time.
//
//   WrittenResult written(platform::writeJson(list));
//   JSONRPCResponse reply(id, written);  // shares the text
class WrittenResult {
 public:
  // Holds nothing.
  WrittenResult() = default;
  explicit WrittenResult(std::string text) : text_(std::make_shared<std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  // The text; only while this holds one.
  const std::string& text() const { return *text_; }

  // Whether no other copy shares the text.
  bool heldAlone() const { return text_.use_count() == 1; }
  // The text, moved out when no other copy shares it, else copied; this holds nothing after.
  // Only while this holds one.
  std::string take() && {
    auto held = std::exchange(text_, nullptr);
    if (held.use_count() == 1) return std::move(*held);
    return *held;
  }

 private:
  std::shared_ptr<std::string> text_;
};

}  // namespace quorlin::mcp
