#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Product images for the tests and the fake services: tar archives (gzip-compressed unless
// asked otherwise) with a bundle at the top, and their signatures with the test key.
namespace fake {

struct ImageEntry {
  enum class Type { file, folder, symlink, hardlink, fifo, device };
  std::string path;
  Type type = Type::file;
  std::string content;  // file: bytes; symlink and hardlink: the target
  int mode = 0644;
};

// The entries of a bundle "<name>/Contents/Info.plist" (XML) and an executable shell script
// "<name>/Contents/MacOS/<executable>" that writes `marker` when set.
std::vector<ImageEntry> bundleEntries(const std::string& name, const std::string& identifier, const std::string& build,
                                      const std::string& version, const std::string& executable = "App",
                                      const std::string& script = "#!/bin/sh\nexit 0\n");

// The archive bytes. `compressed` false gives a plain tar of exactly the stored bytes.
std::string makeImage(const std::vector<ImageEntry>& entries, bool compressed = true);

// The test key: base64 of the raw Ed25519 public key, and the base64 signature of an image's
// SHA-256 digest made with its private half.
extern const char* const kTestPublicKeyBase64;
std::string signImage(const std::string& image);

}  // namespace fake
