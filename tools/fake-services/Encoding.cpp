/*
 * Shared helpers for the fake services: random URL-safe tokens, unpadded Base64URL, raw SHA-256
 * digests, placeholder JWTs, form-body parsing, percent-encoding, UTC timestamps and JSON replies.
 * scriptedFailure is the only helper that touches State. A route calls it first, and it uses up
 * the delay and failure scripted for the route's path before the route does its own work.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

#include "FakeServices.h"

namespace fake {

// Draws `bytes` random bytes and returns their Base64URL text. For example, 32 bytes give 10 full
// groups (40 characters) plus 3 characters for the last two bytes, 43 in all.
std::string randomToken(std::size_t bytes) {
  std::string buffer(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random source failed");
  return base64URL(buffer);
}

std::string base64URL(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // No '=' padding is added: one leftover byte gives two characters and two leftover bytes give
  // three. For "M" (0x4D), n is 0x4D0000, the indices are 19 and 16, and the output is "TQ".
  if (bytes.size() - i == 1) {
    unsigned n = byte(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The result is the raw digest bytes, not hex, and its length is whatever EVP_Digest reports.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The agent reads payloads without checking signatures; the signature here is only a shape.
std::string makeJWT(const Json& payload) {
  return base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(payload.dump()) + "." + randomToken(32);
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space, and '%' followed by two hex digits becomes that byte, so "a%41+b" gives "aA
// b". Any other '%' is kept as written.
static std::string formDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // Splits on '&' and skips empty pieces, so an empty body, "a=1&&b=2" or a trailing '&' adds
  // nothing. A piece without '=' maps its key to an empty value.
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    std::string piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!piece.empty()) {
      auto equals = piece.find('=');
      // emplace keeps the first value of a repeated key, so "a=1&a=2" yields a=1.
      fields.emplace(formDecode(piece.substr(0, equals)),
                     equals == std::string::npos ? "" : formDecode(piece.substr(equals + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and - . _ ~ pass through. Every other byte becomes %XX with upper-case hex,
    // so a space is %20 and '/' is %2F.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // The output is whole seconds in UTC with a literal Z; no fractional part is written.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void replyJSON(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

bool scriptedFailure(State& state, const std::string& path, httplib::Response& response) {
  int delay = 0;
  std::optional<Failure> failure;
  {
    std::lock_guard guard(state.mutex);
    // Both scripts are read and their counts spent under State's lock. A count of 0 means the
    // script is used up, and a negative count is never decremented, so it fires on every request.
    if (auto it = state.delays.find(path); it != state.delays.end() && it->second.count != 0) {
      delay = it->second.milliseconds;
      if (it->second.count > 0) --it->second.count;
    }
    if (auto it = state.failures.find(path); it != state.failures.end() && it->second.count != 0) {
      failure = it->second;
      if (it->second.count > 0) --it->second.count;
    }
  }
  // The sleep comes after the lock is released, so other handlers keep running. A delay applies
  // even when no failure is scripted.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (!failure) return false;
  response.status = failure->status;
  response.set_content(failure->body, "application/json");
  return true;
}

}  // namespace fake
