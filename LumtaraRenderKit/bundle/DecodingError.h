#pragma once

#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// A bundle document that is not valid JSON or not of its type's shape. The description names the
// document and the key path of the value at fault, then the fault:
//   meshes.json: records[2].vertexCount: expected a 64-bit integer, found 3.5
//   animation.json: tracks[0].perFrame[4]: TransformSample must have exactly 7 elements, got 6
//   manifest.json: isStatic: required key is missing
// (the path is left out for the document's top-level value).
class DecodingError : public KitError {
 public:
  enum class Kind {
    syntax,         // the bytes are not JSON text
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required key holds null, or an array ended early
    typeMismatch,   // a value of another JSON kind, or a number that is no 64-bit integer
    dataCorrupted,  // a value of the right kind that its type refuses (a pose's length, an unknown text)
  };

  DecodingError(Kind kind, std::string document, std::string keyPath, std::string message);

  Kind kind() const { return kind_; }
  const std::string& document() const { return document_; }
  const std::string& keyPath() const { return keyPath_; }
  const std::string& message() const { return message_; }

  bool operator==(const DecodingError& other) const {
    return kind_ == other.kind_ && document_ == other.document_ && keyPath_ == other.keyPath_ &&
           message_ == other.message_;
  }

 private:
  Kind kind_;
  std::string document_;
  std::string keyPath_;
  std::string message_;
};

}  // namespace quorlin::renderkit
