#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quorlin::platform {

// The one error value of the agent: an area (domain), a number and a readable description.
// Thrown where an operation fails; the description is what users and
// MCP clients see.
class Error : public std::exception {
 public:
  Error(std::string domain, long long code, std::string message)
      : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

  const std::string& domain() const noexcept { return domain_; }
  long long code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string domain_;
  long long code_;
  std::string message_;
};

// The domain of the operating system's errors; the code is the errno.
inline constexpr const char* kPosixErrorDomain = "POSIX";

// An error of the operating system (domain kPosixErrorDomain), described as strerror describes
// errno.
Error systemError(const std::string& what, int errnoValue);

// The readable description of any exception that reaches a boundary.
std::string describe(const std::exception_ptr& error);

}  // namespace quorlin::platform
