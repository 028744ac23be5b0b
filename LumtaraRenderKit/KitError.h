#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quorlin::renderkit {

// The base of every error the kit throws. Each error is a typed value of its own class (a case
// and its payload, comparable with ==); its description is fixed when it is made and begins with
// the tag of the layer that raised it ("[zip] ", "[bakeBundle] ", "[encode] ", "[render] "), except
// the document decoding error, which begins with the document's name. A name or value from a
// bundle appears in a description cut to a bounded length (boundedText); the error's own fields
// keep it whole. The kit logs nothing and retries nothing: every error reaches the caller as it
// was raised.
class KitError : public std::exception {
 public:
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 protected:
  explicit KitError(std::string description) : description_(std::move(description)) {}

 private:
  std::string description_;
};

}  // namespace quorlin::renderkit
