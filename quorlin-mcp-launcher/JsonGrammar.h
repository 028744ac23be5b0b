#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuorlinAgent/platform/JsonTextCheck.h"

namespace quorlin::launcher {

// Whether the agent's reader reads a text (platform::tryReadJson: an object or an array that
// parses, nests within the bound and holds no NUL byte), found by one pass over its bytes that
// builds nothing. The reader builds the whole value, which for a sheet import of megabytes takes
// longer than relaying it, and several times its size in memory; the launcher needs only the
// verdict. The grammar is the parser's own: blanks are space, tab, line feed and carriage return;
// one byte order mark may open the text; strings are UTF-8 without control characters, their
// escapes the JSON ones (a lone surrogate escape reads: the reader repairs it to U+FFFD); a number
// is refused only when the parser's reading of it is not finite (1e999, or an integer of 309
// digits).
//
//   bool agentReadsIt = JsonGrammar(line).reads(platform::kJsonRPCMaximumDepth);
class JsonGrammar {
 public:
  explicit JsonGrammar(std::string_view text) : text_(text) {}

  bool reads(std::size_t maximumDepth) {
    at_ = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    skipBlanks();
    if (!at('{') && !at('[')) return false;
    // The kind of each array or object the next value is in, outermost first.
    std::string open;
    for (;;) {
      skipBlanks();
      if (at('{') || at('[')) {
        if (open.size() == maximumDepth) return false;
        bool object = at('{');
        open.push_back(text_[at_++]);
        skipBlanks();
        // Its first member comes next, unless it is empty.
        if (!at(object ? '}' : ']')) {
          if (object && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      if (!closeEnded(open)) return false;
      if (open.empty()) {
        skipBlanks();
        return at_ == text_.size();
      }
    }
  }

 private:
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // Past this many characters a number may be too large for a double; shorter ones without an
  // exponent never are (DBL_MAX has 309 digits).
  static constexpr std::size_t kLongestSureNumber = 300;

  // The string, number or literal at at_.
  bool scalar() {
    if (at('"')) return string();
    if (at('-') || (at_ < text_.size() && isDigit(text_[at_]))) return number();
    return literal("true") || literal("false") || literal("null");
  }

  // After a value (an empty array or object's opening included): the ends of the arrays and objects
  // it closes, then the comma before the next member and that member's key, if any (`open` is
  // then left with the next value's place; empty when the outermost has ended). False when the
  // text breaks the grammar there.
  bool closeEnded(std::string& open) {
    while (!open.empty()) {
      skipBlanks();
      bool object = open.back() == '{';
      if (at(object ? '}' : ']')) {
        ++at_;
        open.pop_back();
        continue;
      }
      if (!at(',')) return false;
      ++at_;
      return !object || key();
    }
    return true;
  }

  // A member's key and its colon.
  bool key() {
    skipBlanks();
    if (!at('"') || !string()) return false;
    skipBlanks();
    if (!at(':')) return false;
    ++at_;
    return true;
  }

  // The string whose quote is at at_.
  bool string() {
    for (++at_;;) {
      at_ = endOfPlainRun(at_);
      if (at_ >= text_.size()) return false;
      unsigned char c = byteAt(at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (!(c == '\\' ? escape() : character())) return false;
    }
  }

  // Where the run of plain characters from i ends: printable ASCII but the quote and the
  // backslash, which make up most of a large message, looked at eight bytes at a time.
  std::size_t endOfPlainRun(std::size_t i) const {
    static constexpr std::array<bool, 256> kPlain = [] {
      std::array<bool, 256> plain{};
      for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
      return plain;
    }();
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
    // Nonzero when a byte of the word is below `bound` (at most 0x80): never wrong for a word of
    // ASCII bytes, and a word with any other byte ends the run whatever this says.
    auto anyBelow = [](std::uint64_t word, std::uint64_t bound) { return (word - kOnes * bound) & ~word & kHighBits; };
    for (std::uint64_t word; i + sizeof word <= text_.size(); i += sizeof word) {
      std::memcpy(&word, text_.data() + i, sizeof word);
      if ((word & kHighBits) | anyBelow(word, 0x20) | anyBelow(word ^ (kOnes * '"'), 1) |
          anyBelow(word ^ (kOnes * '\\'), 1))
        break;
    }
    while (i < text_.size() && kPlain[byteAt(i)]) ++i;
    return i;
  }

  // The escape at at_.
  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    char c = text_[at_ + 1];
    if (c == 'u') {
      if (!platform::detail::hexUnit(text_, at_ + 2)) return false;
      at_ += 6;
      return true;
    }
    if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) return false;
    at_ += 2;
    return true;
  }

  // The character of two to four bytes that starts at at_, by the ranges the parser takes as
  // UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool character() {
    unsigned char c = byteAt(at_);
    unsigned char low = 0x80, high = 0xBF;  // of the second byte
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    else return false;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    if (at_ + length > text_.size()) return false;
    if (byteAt(at_ + 1) < low || byteAt(at_ + 1) > high) return false;
    for (std::size_t i = at_ + 2; i < at_ + length; ++i)
      if (byteAt(i) < 0x80 || byteAt(i) > 0xBF) return false;
    at_ += length;
    return true;
  }

  // The number that starts at at_; one that may not fit a double is read by the parser itself.
  bool number() {
    std::size_t start = at_;
    if (at('-')) ++at_;
    if (at('0')) ++at_;
    else if (!digits()) return false;
    if (at('.') && (++at_, !digits())) return false;
    bool exponent = at('e') || at('E');
    if (exponent) {
      ++at_;
      if (at('+') || at('-')) ++at_;
      if (!digits()) return false;
    }
    std::string_view number = text_.substr(start, at_ - start);
    if (!exponent && number.size() <= kLongestSureNumber) return true;
    return !nlohmann::json::parse(number, nullptr, /*allow_exceptions=*/false).is_discarded();
  }

  bool digits() {
    std::size_t start = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void skipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }
  unsigned char byteAt(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace quorlin::launcher
