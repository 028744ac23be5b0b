#pragma once

#include <cstdint>
#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// The ZIP reader's errors.
class ZipError : public KitError {
 public:
  enum class Case {
    truncated,
    entryNotFound,
    unsupportedCompressionMethod,
    inflateFailed,
    notAZipArchive,
    zip64Unsupported
  };

  // detail says where the archive ran short: "u16 read @<offset>", "u32 read @<offset>",
  // "central directory record @<offset>", "central directory name @<offset>",
  // "local header for <name>" or "payload for <name>".
  static ZipError truncated(std::string detail);
  static ZipError entryNotFound(std::string name);
  static ZipError unsupportedCompressionMethod(std::uint16_t method, std::string entry);
  static ZipError inflateFailed(std::string entry);
  static ZipError notAZipArchive();
  static ZipError zip64Unsupported();

  Case errorCase() const { return case_; }
  // The detail of truncated, or the entry name of the entry cases; empty otherwise.
  const std::string& text() const { return text_; }
  std::uint16_t method() const { return method_; }

  bool operator==(const ZipError& other) const {
    return case_ == other.case_ && text_ == other.text_ && method_ == other.method_;
  }

 private:
  ZipError(Case errorCase, std::string text, std::uint16_t method, std::string description);

  Case case_;
  std::string text_;
  std::uint16_t method_ = 0;
};

}  // namespace quorlin::renderkit
