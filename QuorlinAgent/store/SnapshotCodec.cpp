#include "QuorlinAgent/store/SnapshotCodec.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::store::SnapshotCodec {

namespace {

// The byte a text's escape stands for, when the escape is one the JSON writer writes: the writer
// escapes only '"', '\\', '/' and the bytes below 0x20, those with a short form ("\n") in it and
// the others as "\u00" and two lower-case hex digits. Nothing for any other escape, which the
// writer never writes ("\u0041", "\u001F", "\u0008", surrogates).
std::optional<unsigned char> writtenEscape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
      return static_cast<unsigned char>(text[at + 1]);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  if (at + 6 > text.size() || text.substr(at + 2, 2) != "00" || (text[at + 4] != '0' && text[at + 4] != '1'))
    return std::nullopt;
  char low = text[at + 5];
  unsigned digit = 0;
  if (low >= '0' && low <= '9') digit = static_cast<unsigned>(low - '0');
  else if (low >= 'a' && low <= 'f') digit = static_cast<unsigned>(low - 'a' + 10);
  else return std::nullopt;
  auto byte = static_cast<unsigned char>((text[at + 4] == '1' ? 16 : 0) + digit);
  bool hasShortForm = byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t';
  return hasShortForm ? std::nullopt : std::optional<unsigned char>(byte);
}

std::size_t escapeLength(std::string_view text, std::size_t at) { return text[at + 1] == 'u' ? 6 : 2; }

// The bytes of a key one at a time as they read, from its written text (quotes off, escapes as the
// writer writes them) or from the text itself: the writer orders keys by these, not by their
// escaped text ("a\/b" comes before "a0").
class KeyBytes {
 public:
  KeyBytes(std::string_view text, bool written) : text_(text), written_(written) {}
  bool ended() const { return i_ >= text_.size(); }
  unsigned char next() {
    if (!written_ || text_[i_] != '\\') return static_cast<unsigned char>(text_[i_++]);
    unsigned char byte = *writtenEscape(text_, i_);
    i_ += escapeLength(text_, i_);
    return byte;
  }

 private:
  std::string_view text_;
  bool written_;
  std::size_t i_ = 0;
};

// <0, 0 or >0 as the key `a` reads before, as or after the key `b`.
int compareKeys(KeyBytes a, KeyBytes b) {
  while (!a.ended() && !b.ended()) {
    unsigned char x = a.next();
    unsigned char y = b.next();
    if (x != y) return x < y ? -1 : 1;
  }
  return static_cast<int>(b.ended()) - static_cast<int>(a.ended());
}

// Whether any of the eight bytes in `word` is one a written text never holds as it is (below 0x20,
// '"', '\\', '/') or is not ASCII: a word with none of them is passed over whole.
constexpr bool mayNeedALook(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return ((word & highs) | control | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')) |
          hasZeroByte(word ^ (ones * '/'))) != 0;
}

// One pass over a text that tells whether it is, byte for byte, what the JSON writer writes for
// the object it reads as: compact, keys unique and ascending at every depth, texts valid UTF-8 and
// escaped as the writer escapes them, numbers as the writer writes what they read as, nesting
// within the reader's bound. Only such text may stand for the decoded document; any other is
// decoded, so that the reader's errors and its reading of other forms stay the answer's.
class WriterForm {
 public:
  explicit WriterForm(std::string_view text) : text_(text) {}

  // Calls `seen(key, value)` with each top-level member's written key (quotes off) and value
  // text, in order; true when the whole text is the writer's own object.
  template <class Seen>
  bool topLevelMembers(Seen&& seen) {
    return object(1, seen) && i_ == text_.size();
  }

 private:
  static void ignore(std::string_view, std::string_view) {}

  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  bool stepOver(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }

  template <class Seen>
  bool object(std::size_t depth, Seen&& seen) {
    if (depth > platform::kJsonDefaultMaximumDepth || !at('{')) return false;
    ++i_;
    if (stepOver('}')) return true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::size_t keyStart = i_ + 1;
      if (!string()) return false;
      std::string_view key = text_.substr(keyStart, i_ - 1 - keyStart);
      if (!first && compareKeys(KeyBytes(previous, true), KeyBytes(key, true)) >= 0) return false;
      previous = key;
      if (!at(':')) return false;
      std::size_t valueStart = ++i_;
      if (!value(depth)) return false;
      seen(key, text_.substr(valueStart, i_ - valueStart));
      if (stepOver('}')) return true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  bool array(std::size_t depth) {
    if (depth > platform::kJsonDefaultMaximumDepth) return false;
    ++i_;
    if (stepOver(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (stepOver(']')) return true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  // The value at i_, inside a container at `depth`.
  bool value(std::size_t depth) {
    if (i_ >= text_.size()) return false;
    switch (text_[i_]) {
      case '"':
        return string();
      case '{':
        return object(depth + 1, ignore);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The text whose quote is at i_; i_ ends just past its closing quote.
  bool string() {
    if (!at('"')) return false;
    const std::size_t start = ++i_;
    const char* data = text_.data();
    const std::size_t size = text_.size();
    bool ascii = true;
    for (;;) {
      std::uint64_t eight;
      if (size - i_ >= 8 && (std::memcpy(&eight, data + i_, 8), !mayNeedALook(eight))) {
        i_ += 8;
        continue;
      }
      if (i_ >= size) return false;
      for (std::size_t end = std::min(i_ + 8, size); i_ < end;) {
        auto c = static_cast<unsigned char>(data[i_]);
        if (c == '"') {
          ++i_;
          return ascii || platform::isValidUTF8(text_.substr(start, i_ - 1 - start));
        }
        if (c == '\\') {
          if (!writtenEscape(text_, i_)) return false;
          i_ += escapeLength(text_, i_);
          continue;
        }
        if (c < 0x20 || c == '/') return false;
        ascii = ascii && c < 0x80;
        ++i_;
      }
    }
  }

  // A number is the writer's own when it is what the writer writes for the value the reader reads
  // from it: a whole number within 64 bits as its digits, anything else as the double it reads as.
  bool number() {
    const std::size_t start = i_;
    auto digits = [this] {
      std::size_t from = i_;
      while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
      whole = false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
      whole = false;
    }
    std::string_view written = text_.substr(start, i_ - start);
    const char* first = written.data();
    const char* last = first + written.size();
    if (whole) {
      // The reader keeps a whole number in 64 bits when it fits, signed or not, and "-0" as 0.
      if (written == "-0") return false;
      std::int64_t negative = 0;
      std::uint64_t positive = 0;
      auto read =
          written.front() == '-' ? std::from_chars(first, last, negative) : std::from_chars(first, last, positive);
      return read.ec == std::errc() && read.ptr == last;
    }
    double read = 0;
    auto parsed = std::from_chars(first, last, read);
    return parsed.ec == std::errc() && parsed.ptr == last && platform::writeJson(platform::Json(read)) == written;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

}  // namespace

std::string encode(const platform::Json& object) { return platform::writeJson(object); }

platform::Json decode(std::string_view text) {
  platform::Json value = platform::readJson(text);
  if (!value.is_object()) throw platform::Error(kErrorDomain, 1, "snapshot is not a JSON object");
  return value;
}

std::optional<std::string> withTextMembers(std::string_view text,
                                           std::vector<std::pair<std::string_view, std::string_view>> members) {
  struct Member {
    std::string_view key;    // as written, quotes off
    std::string_view value;  // as written
  };
  std::vector<Member> stored;
  if (!WriterForm(text).topLevelMembers([&](std::string_view key, std::string_view value) {
        stored.push_back({key, value});
      }))
    return std::nullopt;

  std::sort(members.begin(), members.end());
  std::string written;
  written.reserve(text.size() + 64);
  written += '{';
  auto next = stored.begin();
  auto set = members.begin();
  while (next != stored.end() || set != members.end()) {
    if (written.size() > 1) written += ',';
    int order = set == members.end()   ? -1
                : next == stored.end() ? 1
                                       : compareKeys(KeyBytes(next->key, true), KeyBytes(set->first, false));
    if (order < 0) {
      written += '"';
      written += next->key;
      written += "\":";
      written += next->value;
      ++next;
      continue;
    }
    if (order == 0) ++next;
    platform::appendJsonString(written, set->first);
    written += ':';
    platform::appendJsonString(written, set->second);
    ++set;
  }
  written += '}';
  return written;
}

}  // namespace quorlin::store::SnapshotCodec
