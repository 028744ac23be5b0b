/*
 * Sends HTTP requests through libcurl with one fresh easy handle per hop, and follows redirects
 * itself rather than leaving that to curl. send fixes the overall deadline and calls perform for
 * each hop. On a redirect it resolves Location, checks the target with Config::isAllowedBase,
 * drops credential headers once the origin changes, and rewrites the method when the status calls
 * for it. perform configures the handle around an Exchange that the header, body and progress
 * callbacks share. Once the transfer ends, perform turns the flags those callbacks set, and curl's
 * code, into Error values in a fixed order.
 */
#include "QuorlinAgent/platform/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::platform {
namespace {

constexpr int kMaxRedirects = 10;

void initialiseCurl() {
  static std::once_flag once;
  // curl_global_init must run before any easy handle is made; call_once keeps concurrent first
  // sends from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || !text) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

// scheme://host:port, lower-cased, the port always written.
std::optional<std::string> originOf(const std::string& address) {
  std::unique_ptr<CURLU, URLDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  auto port = urlPart(url.get(), CURLUPART_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return asciiLowercased(*scheme + "://" + *host + ":" + *port);
}

// `location` resolved against `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, URLDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a second URL on the same handle resolves it against the first, so a relative Location
  // such as "/next" keeps the base's scheme, host and port.
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return urlPart(url.get(), CURLUPART_URL);
}

// 127.0.0.0/8, ::1 and "localhost": addresses of this machine, which no proxy can reach for us.
bool isLoopbackAddress(const std::string& address) {
  std::unique_ptr<CURLU, URLDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host) return false;
  std::string name = asciiLowercased(*host);
  if (name == "localhost" || name == "localhost.") return true;
  // curl returns an IPv6 host in brackets; they are stripped before parsing, so "[::1]" is
  // loopback.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr address6{};
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &address6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address6);
  }
  in_addr address4{};
  return ::inet_pton(AF_INET, name.c_str(), &address4) == 1 && (ntohl(address4.s_addr) >> 24) == 127;
}

bool isCredentialHeader(const std::string& name) {
  auto lower = asciiLowercased(name);
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-transfer state that the three callbacks reach through curl's data pointers. It lives on
// perform's stack, and the callbacks run only inside curl_easy_perform.
struct Exchange {
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  bool streamStopped = false;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  // Counts streamed bytes separately, because streamed pieces are never kept in response.body.
  std::size_t streamed = 0;
  std::stop_token stop;
  HttpResponse response;
  // The idle limit, when the request has one: curl calls onProgress at least once a second
  // while nothing moves, so the limit holds to about a second.
  std::optional<std::chrono::milliseconds> idleLimit;
  curl_off_t movedBytes = 0;
  // movedBytes and lastMove remember the last progress totals seen and when they last changed, for
  // the idle check in onProgress.
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  bool idleTimedOut = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  std::size_t length = size * count;
  if (exchange->request->onBodyPiece) {
    long status = 0;
    // response.status is otherwise set only after the transfer, so it is read here for each piece
    // before being handed to onBodyPiece.
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    exchange->response.status = static_cast<int>(status);
    // A redirect answer that carries Location has its body buffered rather than streamed. Only an
    // answer that send returns as final reaches onBodyPiece.
    if (!isRedirect(exchange->response.status) || !exchange->response.headers.contains("location")) {
      // For example, with maxBytes 10 and 8 bytes already streamed, a 4-byte piece makes 12 > 10
      // and ends the transfer.
      if (exchange->streamed + length > exchange->maxBytes) {
        exchange->tooLarge = true;
        // Returning fewer bytes than curl offered aborts the transfer with a write error; the flag
        // tells perform why.
        return 0;
      }
      exchange->streamed += length;
      if (!exchange->request->onBodyPiece(exchange->response, std::string_view(data, length))) {
        exchange->streamStopped = true;
        return 0;
      }
      return length;
    }
  }
  if (exchange->response.body.size() + length > exchange->maxBytes) {
    exchange->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  exchange->response.body.append(data, length);
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  std::size_t length = size * count;
  std::string_view line(data, length);
  // A new status line (after 100 Continue, or a redirect) starts a new set of fields.
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();
    return length;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the head, are passed over. Returning
  // the full length keeps curl from aborting.
  if (colon == std::string_view::npos) return length;
  auto name = asciiLowercased(std::string(line.substr(0, colon)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  auto& field = exchange->response.headers[name];
  // Repeated fields are joined: two "Vary" lines "a" and "b" become "a, b".
  if (!field.empty()) field += ", ";
  field += value;
  return length;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* exchange = static_cast<Exchange*>(context);
  // A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK. Cancellation is checked first,
  // so it works whether or not there is an idle limit.
  if (exchange->stop.stop_requested()) return 1;
  if (!exchange->idleLimit) return 0;
  auto now = std::chrono::steady_clock::now();
  // Any change in the combined byte count restarts the idle clock. With a 30 s limit, 30 s of
  // unchanged totals since lastMove sets idleTimedOut.
  if (downloaded + uploaded != exchange->movedBytes) {
    exchange->movedBytes = downloaded + uploaded;
    exchange->lastMove = now;
    return 0;
  }
  if (now - exchange->lastMove < *exchange->idleLimit) return 0;
  exchange->idleTimedOut = true;
  return 1;
}

// The parts of a request that send rewrites from one redirect hop to the next.
struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // the request's own bytes, which may be large: never copied
  // Kept apart from body.empty(), so that a POST, PUT or PATCH with no bytes still sets an empty
  // body.
  bool hasBody = false;
};

HttpResponse perform(const Hop& hop, const HttpRequest& request, std::chrono::milliseconds remaining,
                     std::stop_token stop) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw Error(kHttpErrorDomain, CURLE_FAILED_INIT, "the HTTP client could not be set up");
  CURL* curl = handle.get();
  Exchange exchange;
  exchange.maxBytes = request.maxResponseBytes;
  exchange.stop = std::move(stop);
  if (request.timeoutIsIdle) exchange.idleLimit = request.timeout;
  exchange.curl = curl;
  exchange.request = &request;

  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  // curl sends even 127.0.0.1 through a proxy named in http_proxy: the agent's own services and
  // the tests' stand-ins would then be asked for through another machine, bearer included. An
  // empty proxy turns every proxy off for this hop; other hosts keep curl's rules.
  if (isLoopbackAddress(hop.url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, so that it can vet each target and strip credentials before the
  // next hop.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which matters because requests run on many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An idle limit puts no cap on the whole hop; the progress callback ends a silent one.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   request.timeoutIsIdle ? 0L : static_cast<long>(std::max<long long>(1, remaining.count())));
  // The connect limit applies even in idle mode, and is at least 1 ms because curl reads 0 as no
  // limit.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, remaining.count())));
  // A body over the cap is refused before it is read, when the server says its size up front.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  // Without this, curl never calls onProgress, and neither cancellation nor the idle limit would
  // take effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

  if (hop.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // NOBODY makes curl send HEAD and not wait for a body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.hasBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    // The size is set before the pointer, so bodies containing NUL bytes are sent whole. The
    // pointer views request.body, which outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // curl_slist_append returns the list's head, or null while leaving the old list intact. The
  // release-then-reset sequence keeps one owner without freeing the head twice.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw Error(kHttpErrorDomain, CURLE_OUT_OF_MEMORY, "the HTTP client ran out of memory");
    (void)headers.release();
    headers.reset(next);
  };
  // Servers answer at once; waiting for "100 Continue" only costs a second per upload.
  append("Expect:");
  // Only the caller's headers go out: no form content type made up for a body it did not type.
  bool typed = std::any_of(hop.headers.begin(), hop.headers.end(),
                           [](const auto& header) { return asciiLowercased(header.first) == "content-type"; });
  // Removes the form content type that curl adds on its own whenever POSTFIELDS is set.
  if (hop.hasBody && !typed) append("Content-Type:");
  for (const auto& [name, value] : hop.headers) {
    // A CR or LF would start another header line, and a colon in a name would split it, so such
    // headers are refused.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw Error(kHttpErrorDomain, CURLE_BAD_FUNCTION_ARGUMENT, "the request header " + name + " is malformed");
    // "name;" is curl's form for sending a header with an empty value; "name:" would remove the
    // header instead.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(curl);
  // The checks run in this order because a hit on the cap and a stopped stream both surface from
  // curl as a write error, and the flags set by the callbacks tell them apart.
  if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    throw Error(kHttpErrorDomain, kHttpResponseTooLarge,
                "the response is larger than " + std::to_string(request.maxResponseBytes) + " bytes");
  if (code == CURLE_ABORTED_BY_CALLBACK && exchange.idleTimedOut)
    throw Error(kHttpErrorDomain, CURLE_OPERATION_TIMEDOUT,
                "the request timed out: nothing moved for " + std::to_string(request.timeout.count()) + " ms");
  if (code == CURLE_ABORTED_BY_CALLBACK || exchange.streamStopped)
    throw Error(kHttpErrorDomain, kHttpCancelled, "the request was cancelled");
  if (code != CURLE_OK)
    throw Error(kHttpErrorDomain, code, std::string("the request failed: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Read again after the transfer, overwriting the value any streaming set during it.
  exchange.response.status = static_cast<int>(status);
  return std::move(exchange.response);
}

HttpResponse send(const HttpRequest& request) {
  initialiseCurl();
  auto stop = currentStopToken();
  // The deadline is fixed once, so that every hop of a redirect chain shares one timeout.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto firstOrigin = originOf(request.url);
  if (!firstOrigin) throw Error(kHttpErrorDomain, CURLE_URL_MALFORMAT, "the address " + request.url + " is malformed");

  Hop hop{request.method, request.url, request.headers, request.body,
          !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH"};
  for (int redirects = 0;; ++redirects) {
    if (stop.stop_requested()) throw Error(kHttpErrorDomain, kHttpCancelled, "the request was cancelled");
    // With an idle limit each hop starts a fresh stretch: connecting may take the whole limit.
    auto remaining =
        request.timeoutIsIdle
            ? request.timeout
            : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Earlier hops can use up the whole budget, in which case the next hop is not started.
    if (remaining.count() <= 0) throw Error(kHttpErrorDomain, CURLE_OPERATION_TIMEDOUT, "the request timed out");
    auto response = perform(hop, request, remaining, stop);
    auto location = response.headers.find("location");
    // The answer returned is the one of the last hop performed, stamped with the address that hop
    // asked.
    if (!request.followRedirects || !isRedirect(response.status) || location == response.headers.end()) {
      response.url = hop.url;
      return response;
    }
    // Ten redirects are followed; the eleventh redirect answer throws, so at most 11 requests go
    // out.
    if (redirects == kMaxRedirects) throw Error(kHttpErrorDomain, kHttpTooManyRedirects, "too many redirects");

    auto next = resolve(hop.url, location->second);
    // The bearer token must never leave for a clear-text or foreign address.
    if (!next || !Config::isAllowedBase(*next))
      throw Error(kHttpErrorDomain, kHttpRedirectRefused, "a redirect to an address that is not https was refused");
    // Credential headers are dropped from hop.headers itself, so they stay gone even if a later
    // hop returns to the first origin.
    if (originOf(*next) != firstOrigin)
      hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                       [](const auto& header) { return isCredentialHeader(header.first); }),
                        hop.headers.end());
    // A 303 always becomes GET, and a 301 or 302 does so only after a POST. A 307 or 308 keeps its
    // method and body.
    bool becomesGet =
        response.status == 303 || ((response.status == 301 || response.status == 302) && hop.method == "POST");
    if (becomesGet && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = {};
      hop.hasBody = false;
      // The content headers go as well, since the GET carries no body.
      hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                       [](const auto& header) {
                                         auto name = asciiLowercased(header.first);
                                         return name == "content-type" || name == "content-length";
                                       }),
                        hop.headers.end());
    }
    hop.url = *next;
  }
}

}  // namespace

// The returned function holds no state; each call sets up its own handles.
SendFunction makeCurlSend() {
  return [](const HttpRequest& request) { return send(request); };
}

}  // namespace quorlin::platform
