/*
 * Checks how raw HTTP/1.1 request bytes are read: `parse` returns a request only once the bytes
 * make a whole, usable request, while `inspect` gives a status under a head limit and a body
 * limit, along with the head's length, the declared body length and the head already parsed. The
 * `request` helper builds well-formed input whose tests cut it short at chosen lengths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlinAgent/net/HTTPRequestParser.h"

using namespace quorlin::net;
using Status = HTTPRequestParser::Status;

namespace {

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";

std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& header : headers) out += header + "\r\n";
  // Content-Length always comes from the body's own size, so the built request is complete exactly
  // at its last byte.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

TEST(HTTPRequestParserTest, ReadsMethodPathHeadersAndBody) {
  // The expectations fix the rules: names are lowercased, values are trimmed of ASCII and Unicode
  // blanks, a header with nothing after its colon is dropped but one with a blank is kept empty, a
  // line without a colon is skipped, a later duplicate of either case wins, and the body is cut at
  // Content-Length.
  auto parsed = HTTPRequestParser::parse(
      "POST  /rpc?x=1 HTTP/1.1 extra\r\n"
      "::X-Colons:: a:b \r\n"
      "X-Spaces: \t\xC2\xA0value with blanks\xE3\x80\x80 \r\n"
      "X-Empty:\r\n"
      "X-Blank: \r\n"
      "no colon\r\n"
      "Dup: first\r\n"
      "DUP: second\r\n"
      "Content-Length: 3\r\n\r\nabcdef");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "POST");
  EXPECT_EQ(parsed->path, "");  // two blanks make an empty piece
  EXPECT_EQ(parsed->headers, (std::map<std::string, std::string>{{"x-colons", ": a:b"},
                                                                 {"x-spaces", "value with blanks"},
                                                                 {"x-blank", ""},
                                                                 {"dup", "second"},
                                                                 {"content-length", "3"}}));
  EXPECT_EQ(parsed->body, "abc");
}

TEST(HTTPRequestParserTest, NothingUntilTheRequestIsCompleteAndUsable) {
  const std::string whole = request("POST", "/rpc", {"Authorization: Bearer s3cret"}, kBody);
  // Every strict prefix, from the empty string up to one byte short of the body, must give
  // nothing.
  for (std::size_t length = 0; length < whole.size(); ++length)
    EXPECT_FALSE(HTTPRequestParser::parse(std::string_view(whole).substr(0, length))) << length;
  EXPECT_TRUE(HTTPRequestParser::parse(whole));

  // The cases are a request line with no path, a head with no request line, a byte that is not
  // UTF-8 in the path, and a negative or overflowing Content-Length.
  for (std::string unusable :
       {"GET\r\n\r\n", "\r\n\r\n", "GET /\xFF HTTP/1.1\r\n\r\n", "POST /rpc HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /rpc HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"})
    EXPECT_FALSE(HTTPRequestParser::parse(unusable)) << unusable;
}

TEST(HTTPRequestParserTest, LimitsDecideBetweenWaitingAndRefusing) {
  // The filler makes the bytes before the blank line number exactly `size`: the start is 19 bytes,
  // so head(30) adds 11 'h's. A size below 19 would wrap the subtraction.
  auto head = [](std::size_t size) {  // a head of exactly `size` bytes before its blank line
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size(), 'h');
  };
  struct Case {
    std::string bytes;
    Status expected;
  };
  // With a head limit of 100 and a body limit of 50, a 101-byte head is refused before its blank
  // line arrives, and a declared 51 is refused before any body. A lone line feed is refused at
  // once, while a lone carriage return waits. Transfer-Encoding is reported even when
  // Content-Length is also too large. A trailing lead byte waits for the rest of its character,
  // unless its line has already ended.
  const std::vector<Case> cases = {
      {head(100) + "\r\n\r\n", Status::complete},
      {head(101) + "\r\n\r\n", Status::headTooLarge},
      {head(100) + "\r\n\r", Status::incomplete},
      {head(101) + "\r\n\r", Status::headTooLarge},
      {head(60) + "\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'b'), Status::complete},
      {head(60) + "\r\nContent-Length: 50\r\n\r\n" + std::string(49, 'b'), Status::incomplete},
      {head(60) + "\r\nContent-Length: 51\r\n\r\n", Status::bodyTooLarge},
      {head(60) + "\r\nContent-Length: 0\r\n\r\n", Status::complete},
      {head(60) + "\r\nContent-Length: -0\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: +46\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length : 46\r\n\r\n", Status::badHead},
      {"GET / HTTP/1.1\nX: y\n\n", Status::badHead},
      {"GET / HTTP/1.1\n", Status::badHead},  // refused at once, not waited for
      {"GET / HTTP/1.1\r", Status::incomplete},
      {"GET / HTTP/1.1\r\nX: y\r\n\r\nbody\nwith\n\nline feeds", Status::complete},
      {head(60) + "\r\nContent-Length: -1\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 9223372036854775807\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 1x\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nTransfer-Encoding: chunked\r\n\r\n", Status::transferEncoding},
      {head(30) + "\r\nContent-Length: 51\r\nTransfer-Encoding: chunked\r\n\r\n", Status::transferEncoding},
      {"GET\r\n\r\n", Status::badHead},
      {"GET\r\n", Status::badHead},
      {"GET", Status::incomplete},
      {"GET / HTTP/1.1\r\nX: \xC3\r\n", Status::badHead},
      {"GET / HTTP/1.1\r\nX: \xC3", Status::incomplete},  // the rest of the character may follow
      {"GET / HTTP/1.1\r\nX: \xC3\xA9\r\n", Status::incomplete},
      {"GET\r\n" + std::string(200, 'h'), Status::badHead},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HTTPRequestParser::inspect(c.bytes, 100, 50).status, c.expected) << c.bytes.size();
}

TEST(HTTPRequestParserTest, AWholeHeadIsGivenBeforeItsBody) {
  const std::string whole = request("POST", "/rpc", {"Authorization: Bearer s3cret"}, kBody);
  // The body is appended last, so the head is everything up to and including its blank line.
  std::size_t headBytes = whole.size() - kBody.size();
  // At the head's end, one byte into the body, and one byte short of the whole, `inspect` already
  // returns the parsed head with an empty body.
  for (std::size_t length : {headBytes, headBytes + 1, whole.size() - 1}) {
    auto inspection = HTTPRequestParser::inspect(std::string_view(whole).substr(0, length), 1024, 1024);
    EXPECT_EQ(inspection.status, Status::incomplete) << length;
    EXPECT_EQ(inspection.headBytes, headBytes) << length;
    EXPECT_EQ(inspection.contentLength, kBody.size()) << length;
    ASSERT_TRUE(inspection.request) << length;
    EXPECT_EQ(inspection.request->headers.at("authorization"), "Bearer s3cret");
    EXPECT_EQ(inspection.request->body, "");
  }
  // One byte short of the blank line, the head is not found and its length stays 0.
  EXPECT_EQ(HTTPRequestParser::inspect(std::string_view(whole).substr(0, headBytes - 1), 1024, 1024).headBytes, 0u);
}

}  // namespace
