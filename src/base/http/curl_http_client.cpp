/*
 * Runs each outbound request as one blocking libcurl transfer on the calling thread. Send borrows
 * an easy handle from a small idle pool, sets every option afresh, and points libcurl at a
 * Transfer on its own stack, which OnHeader, OnBody and OnProgress fill in while curl_easy_perform
 * runs. Afterwards Send turns the result code and the Transfer's flags into a response or an error
 * text, and returns the handle to the pool on success alone. The pool is the state that concurrent
 * calls change, under idle_mu_; options_ and no_proxy_ are not written after construction.
 */
#include "base/http/curl_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/net/url.h"
#include "base/text.h"

namespace tavelo::base {

namespace {

// The size check comes first because std::equal is given no end for `b` and would read past a
// shorter one.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for the negative values a plain char can
           // hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Go names the method in its errors with only the first letter upper-case ("Post").
std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// The function-local static makes concurrent first calls wait for a single curl_global_init, which
// has to finish before other libcurl calls. Both the constructor and CheckRequestUrl come through
// here, so either may be the first use.
void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// What the callbacks of one transfer fill in.
struct Transfer {
  std::stop_token stop;
  std::size_t max_body = 0;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::size_t sunk = 0;  // bytes handed to the sink
  // Tells Send that the write error came from the sink and not from the cap, since libcurl reports
  // the same code for both.
  bool sink_failed = false;
  OutboundResponse response;
  bool canceled = false;
};

// Returning a count other than `n` makes libcurl stop with CURLE_WRITE_ERROR; the flags set here
// tell Send why.
size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->sink != nullptr) {
    // A piece that would cross the cap is withheld from the sink entirely. With a cap of 1000 and
    // 900 bytes sunk, 100 remain, so a piece of 200 ends the transfer with the sink still at 900.
    // Subtracting, with std::min as a floor, avoids the overflow that `sunk + n` could hit under
    // kNoBodyCap.
    if (n > t->max_body - std::min(t->max_body, t->sunk)) {
      t->response.body_truncated = true;
      return 0;
    }
    t->sunk += n;
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
    return n;
  }
  // Here the part that fits is kept: with a cap of 1000 and 900 bytes stored, a piece of 200 adds
  // 100 and marks the body truncated. A body of exactly the cap is not truncated.
  size_t room = t->max_body - std::min(t->max_body, t->response.body.size());
  if (n > room) {
    t->response.body.append(data, room);
    t->response.body_truncated = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl passes one complete header line per call, line ending included, so no state is needed to
// join pieces. The blank line that ends a header block has no colon and falls through.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply) starts the header set again.
    t->response.headers.clear();
    t->response.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found", `rest` is "404 Not Found", the code is "404" and the reason
      // "Not Found". With no second space, `sp2` is npos, the code takes all of `rest` and the
      // reason stays empty, which StatusText fills in.
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::from_chars(code.data(), code.data() + code.size(), t->response.status);
      if (sp2 != std::string_view::npos)
        t->response.reason = std::string(TrimSpace(rest.substr(sp2)));
    }
    return n;
  }
  // The first colon splits the line, so a value may itself contain colons, as a Location URL does.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

// A nonzero return aborts the transfer. libcurl also calls this while no data moves, roughly once
// a second, so a stop request ends a stalled transfer too, though with a short delay.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct CurlHttpClient::Handle {
  CURL* easy = nullptr;
  // curl_easy_init can return null; Send checks for that before using the handle.
  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Later fields of the same name are not reported; a caller that needs repeated ones has to walk
// `headers`.
std::optional<std::string> OutboundResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

// A phrase sent by the server wins over the standard one. Status 404 without a phrase gives "404
// Not Found", while 599 has no standard phrase here and gives just "599".
std::string OutboundResponse::StatusText() const {
  std::string_view text = reason.empty() ? StandardStatusText(status) : std::string_view(reason);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

CurlHttpClient::CurlHttpClient(CurlClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  no_proxy_ = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      no_proxy_ = std::string(v) + "," + no_proxy_;
      break;
    }
  }
}

// Defined here because destroying `idle_` needs the complete Handle type, which the header only
// declares.
CurlHttpClient::~CurlHttpClient() = default;

// Takes the handle released last, whose connections are the likeliest to be still open. The caller
// then owns it alone, as libcurl requires: an easy handle must not be used by two threads at once.
// A new handle is made outside the lock.
std::unique_ptr<CurlHttpClient::Handle> CurlHttpClient::Acquire() {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void CurlHttpClient::Release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(idle_mu_);
  // Caps the idle pool, not the number of parallel requests: a handle returned when eight are
  // already waiting is destroyed, and its connections close with it.
  if (idle_.size() < 8) idle_.push_back(std::move(handle));
}

Result<OutboundResponse> CurlHttpClient::Send(std::stop_token stop,
                                              const OutboundRequest& request) {
  auto prefix = [&](std::string_view cause) {
    return fmt::format("{} \"{}\": {}", MethodWord(request.method), MaskURLPassword(request.url),
                       cause);
  };
  if (stop.stop_requested()) return fail(prefix("context canceled"));

  auto handle = Acquire();
  CURL* c = handle->easy;
  if (c == nullptr) return fail(prefix("cannot create transfer"));
  // Clears the options of the previous request, such as its method, body and proxy, but keeps live
  // connections and the DNS cache, which is the point of pooling.
  curl_easy_reset(c);

  Transfer t;
  t.stop = stop;
  // A request cap of 0 is a real cap and does not fall back to the client's.
  t.max_body = request.max_body.value_or(options_.max_body);
  if (request.body_sink) t.sink = &request.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // curl_slist_append copies the text, so the formatted temporary may die at once. The list itself
  // is not copied by CURLOPT_HTTPHEADER and has to outlive the transfer.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Proxy settings come from the environment, but loopback is never proxied.
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl does not call OnProgress, and a stop request would go unnoticed during
  // the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An empty proxy switches off the environment's proxy variables.
  if (!options_.proxy_from_environment) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `request.body` must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; otherwise it would wait for the bytes that a HEAD reply's
    // Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Replaces just the method word of what is otherwise a GET, so `request.body` is not sent. GET
    // needs no branch, being the default after the reset.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_blob roots{};
  if (options_.trusted_roots_pem) {
    // The built-in CA file and folder both have to go, or they would be trusted too.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    roots.data = const_cast<char*>(options_.trusted_roots_pem->data());
    roots.len = options_.trusted_roots_pem->size();
    // libcurl takes its own copy of the PEM text, so the pooled handle holds no pointer into
    // `options_`.
    roots.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // The callbacks point at this frame; clear them before the handle is reused.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  // A body cut at the cap still counts as a reply, except when it went to a sink, whose
  // owner would otherwise take part of a file for the whole.
  if (rc == CURLE_WRITE_ERROR && t.response.body_truncated && t.response.status != 0 &&
      t.sink == nullptr)
    rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // A failed transfer may leave the connection in any state; drop the handle.
    if (t.canceled) return fail(prefix("context canceled"));
    // These flags are checked before the libcurl text, which would say no more than that a
    // callback aborted or a write failed.
    if (t.sink_failed) return fail(prefix("writing the body failed"));
    if (t.response.body_truncated)
      return fail(prefix(fmt::format("body larger than {} bytes", t.max_body)));
    // The error buffer holds the more specific message when libcurl wrote one; the generic text
    // for the code is the fallback.
    std::string cause = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) cause = fmt::format("Client.Timeout exceeded ({})", cause);
    return fail(prefix(cause));
  }
  // Reached also after a body cut at the cap, since that code was turned into CURLE_OK. It has to
  // follow the clearing of the pointers above, because another thread may take the handle at once.
  Release(std::move(handle));
  return std::move(t.response);
}

// Parses without sending anything. With no flags set libcurl guesses no scheme, so "example.com/x"
// fails in the parser, while an ftp URL that parses is turned down by the scheme check.
Result<void> CheckRequestUrl(std::string_view url) {
  InitCurlOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return fail("parse url: out of memory");
  // A string_view need not end in a zero byte, which curl_url_set relies on.
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      // libcurl allocates `part`; it is copied and then released with curl_free.
      scheme = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return fail(fmt::format("parse \"{}\": {}", MaskURLPassword(url), curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https")
    return fail(fmt::format("parse \"{}\": unsupported protocol scheme \"{}\"",
                            MaskURLPassword(url), scheme));
  return {};
}

// Covers a chosen set of codes; others, such as 418, give "". The views point at string literals
// and stay valid for good.
std::string_view StandardStatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace tavelo::base
