/*
 * Builds tar archives from ImageEntry lists with libarchive, optionally through gzip, gathering
 * the bytes into a string through a write callback. bundleEntries lays out a minimal bundle with
 * an XML Info.plist and an executable. signImage hashes an image with SHA-256 and signs that
 * 32-byte digest with a fixed Ed25519 key. The key's public half is derived once at static
 * initialization into kTestPublicKeyBase64, so a verifier must check the signature against the
 * digest, not the image bytes.
 */
#include "ImageMaker.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace fake {
namespace {

// A key made for these tests only; it signs nothing else.
const unsigned char kTestPrivateKey[32] = {0x4e, 0x1d, 0x92, 0x3a, 0x77, 0x05, 0xc8, 0x61, 0x2f, 0xb4, 0x19,
                                           0xe3, 0x58, 0x0a, 0x9d, 0x46, 0x7c, 0x31, 0xaa, 0x0f, 0x64, 0xd2,
                                           0x8b, 0x13, 0x3e, 0xf7, 0x25, 0x99, 0x50, 0xc6, 0x0b, 0x84};

// EVP_EncodeBlock emits 4 characters per started 3-byte group with '=' padding; for example, 32
// bytes give 4 * 11 = 44 characters. The resize keeps the count it reports.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Only '&' and '<' are replaced, char by char; quotes and '>' pass through unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

}  // namespace

// Runs once during static initialization. The static string keeps the buffer alive, so the pointer
// stays valid for the whole program. It is derived from the same private key that signImage uses.
const char* const kTestPublicKeyBase64 = [] {
  static std::string key;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestPrivateKey, sizeof kTestPrivateKey), &EVP_PKEY_free);
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey.get(), raw, &length);
  key = base64(raw, length);
  return key.c_str();
}();

std::vector<ImageEntry> bundleEntries(const std::string& name, const std::string& identifier, const std::string& build,
                                      const std::string& version, const std::string& executable,
                                      const std::string& script) {
  // Only the four values are escaped into the XML; the surrounding markup is fixed.
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" +
      escaped(identifier) +
      "</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<string>" +
      escaped(build) +
      "</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
      escaped(version) +
      "</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>" +
      escaped(executable) +
      "</string>\n"
      "</dict>\n</plist>\n";
  // Each folder precedes its contents, so an extractor creates parents first. Folders and the
  // executable get 0755, and the plist gets 0644.
  return {
      {name, ImageEntry::Type::folder, "", 0755},
      {name + "/Contents", ImageEntry::Type::folder, "", 0755},
      {name + "/Contents/Info.plist", ImageEntry::Type::file, plist, 0644},
      {name + "/Contents/MacOS", ImageEntry::Type::folder, "", 0755},
      {name + "/Contents/MacOS/" + executable, ImageEntry::Type::file, script, 0755},
  };
}

std::string makeImage(const std::vector<ImageEntry>& entries, bool compressed) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  // pax_restricted writes plain ustar headers unless an entry needs pax extensions.
  archive_write_set_format_pax_restricted(writer.get());
  if (compressed) archive_write_add_filter_gzip(writer.get());
  // A last-block size of 1 stops the final block being padded out to a full record, so the output
  // ends with the archive itself.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  std::string out;
  // Only a write callback is given. It appends each chunk to `out` and reports the whole length as
  // written.
  archive_write_open(
      writer.get(), &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    // A fixed mtime keeps entry headers independent of when the image is built.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.type) {
      case ImageEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case ImageEntry::Type::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ImageEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.content.c_str());
        break;
      // A hardlink is a regular-file header that names its target and carries no size or data.
      case ImageEntry::Type::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.content.c_str());
        break;
      case ImageEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case ImageEntry::Type::device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(writer.get()));
    // Data follows only for files with content, matching the size set above. An empty file writes
    // no bytes.
    if (item.type == ImageEntry::Type::file && !item.content.empty())
      archive_write_data(writer.get(), item.content.data(), item.content.size());
  }
  // Close flushes the remaining blocks, and the gzip trailer when compressed, into `out`, so `out`
  // is complete only after this call.
  archive_write_close(writer.get());
  return out;
}

// The signature covers the SHA-256 digest rather than the image. Ed25519 takes no separate digest
// type, hence the null arguments, and its 64-byte signature encodes to 88 base64 characters.
std::string signImage(const std::string& image) {
  unsigned char digest[32];
  unsigned int digestLength = 0;
  EVP_Digest(image.data(), image.size(), digest, &digestLength, EVP_sha256(), nullptr);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestPrivateKey, sizeof kTestPrivateKey), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get());
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  EVP_DigestSign(context.get(), signature, &length, digest, digestLength);
  return base64(signature, length);
}

}  // namespace fake
