#include "QuorlinAgent/store/SnapshotCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  if (at + 6 > text.size() || text[at + 2] != '0' || text[at + 3] != '0' ||
      (text[at + 4] != '0' && text[at + 4] != '1'))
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

// The bytes a written text holds as they are: ASCII from 0x20 on but '"', '\\' and '/'.
constexpr std::array<bool, 256> kPlainInText = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
  return plain;
}();

// The sixteen bytes at `bytes` as two masks, bit k for byte k: `look` for the bytes a written text
// never holds as they are (below 0x20, '"', '\\', '/') or that are not ASCII, `quotes` for '"'.
struct Sixteen {
  unsigned look = 0;
  unsigned quotes = 0;
};

[[gnu::always_inline]] inline Sixteen sixteenAt(const unsigned char* bytes) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i escapes = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
  // A byte past ASCII has its top bit set, which is all the mask takes of each byte.
  __m128i look = _mm_or_si128(_mm_or_si128(quotes, control), _mm_or_si128(escapes, v));
  return {static_cast<unsigned>(_mm_movemask_epi8(look)), static_cast<unsigned>(_mm_movemask_epi8(quotes))};
#else
  Sixteen masks;
  for (unsigned k = 0; k < 16; ++k) {
    if (!kPlainInText[bytes[k]]) masks.look |= 1U << k;
    if (bytes[k] == '"') masks.quotes |= 1U << k;
  }
  return masks;
#endif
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
  // The bytes from `start` to `end`, both within the text already read.
  std::string_view span(std::size_t start, std::size_t end) const { return {text_.data() + start, end - start}; }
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
    bool previousEscaped = false;
    for (bool first = true;; first = false) {
      std::size_t keyStart = i_ + 1;
      escaped_ = false;
      if (!string()) return false;
      std::string_view key = span(keyStart, i_ - 1);
      // Plain keys compare as their bytes (a string_view orders its chars as unsigned).
      bool ordered = !escaped_ && !previousEscaped ? previous < key
                                                   : compareKeys(KeyBytes(previous, true), KeyBytes(key, true)) < 0;
      if (!first && !ordered) return false;
      previous = key;
      previousEscaped = escaped_;
      if (!at(':')) return false;
      std::size_t valueStart = ++i_;
      if (!value(depth)) return false;
      seen(key, span(valueStart, i_));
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

  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    if (text_.size() - i_ < N - 1 || std::memcmp(text_.data() + i_, word, N - 1) != 0) return false;
    i_ += N - 1;
    return true;
  }

  // The text whose quote is at i_; i_ ends just past its closing quote. Most texts of a document
  // (its keys, short values) end within the sixteen bytes after their quote with nothing in them
  // to look at: those take one compare of the sixteen, inline.
  bool string() {
    if (!at('"')) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t i = i_ + 1;
    if (text_.size() - i >= 16) {
      Sixteen next = sixteenAt(bytes + i);
      if ((next.look & (0U - next.look) & next.quotes) != 0) {
        i_ = i + static_cast<unsigned>(std::countr_zero(next.look)) + 1;
        return true;
      }
    }
    return restOfString(i);
  }

  // The rest of the text from i, past its opening quote.
  [[gnu::noinline]] bool restOfString(std::size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    for (;;) {
      if (size - i >= 16) {
        unsigned look = sixteenAt(bytes + i).look;
        if (look == 0) {
          i += 16;
          continue;
        }
        i += static_cast<unsigned>(std::countr_zero(look));
      } else {
        while (i < size && kPlainInText[bytes[i]]) ++i;
        if (i >= size) return false;
      }
      unsigned char c = bytes[i];
      if (c == '"') {
        i_ = i + 1;
        return true;
      }
      std::size_t length = c == '\\'   ? (writtenEscape(text_, i) ? escapeLength(text_, i) : 0)
                           : c >= 0x80 ? platform::utf8SequenceLength(text_.substr(i))
                                       : 0;
      if (length == 0) return false;
      escaped_ = escaped_ || c == '\\';
      i += length;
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
    std::string_view written = span(start, i_);
    const char* first = written.data();
    const char* last = first + written.size();
    if (whole) {
      // The reader keeps a whole number in 64 bits when it fits, signed or not, and "-0" as 0.
      if (written == "-0") return false;
      if (written.size() < 19) return true;
      std::int64_t negative = 0;
      std::uint64_t positive = 0;
      auto read =
          written.front() == '-' ? std::from_chars(first, last, negative) : std::from_chars(first, last, positive);
      return read.ec == std::errc() && read.ptr == last;
    }
    // A list repeats its prices: a text just found to be the writer's own is not read again.
    if (written == lastFloat_) return true;
    double read = 0;
    auto parsed = std::from_chars(first, last, read);
    if (parsed.ec != std::errc() || parsed.ptr != last) return false;
    char shortest[platform::kJsonDoubleTextCapacity];
    const char* end = platform::writeJsonDouble(shortest, read);
    if (std::string_view(shortest, static_cast<std::size_t>(end - shortest)) != written) return false;
    lastFloat_ = written;
    return true;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  bool escaped_ = false;  // whether the last text read held an escape
  std::string_view lastFloat_;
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
