/*
 * Performs one blocking HTTP request with libcurl and returns its status, headers and body in
 * memory. Each request has its own handle, so no connection is kept for the next; only the global
 * set-up is shared. While the transfer runs, two callbacks write straight into the response, and
 * the status is read afterwards. Statuses such as 302 or 404 are ordinary results; an error means
 * that the transfer itself failed.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tavelo::core {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // Runs once for the process, even when several threads create their first client together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Any other count than the one received makes curl abort the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HeaderPairs*>(user);
  std::string_view line(data, size * n);
  // A new status line (redirect or 100-continue) starts a fresh header set.
  if (line.rfind("HTTP/", 0) == 0) headers->clear();
  // Splits at the first colon, so a value may contain more. The blank line that ends the headers
  // has none and is skipped.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins. Lengths are compared first because strncasecmp looks at k.size()
    // characters of both texts.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

HttpClient::HttpClient(HttpTransport transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {
  GlobalInit();
}

Result<ClientResponse> HttpClient::Do(const ClientRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl: cannot create handle");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    // Appending to a non-empty list returns the same head, so the old pointer is released first;
    // reset would otherwise free the list it was just given.
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // curl adds "Expect: 100-continue" for larger bodies; servers here answer at once.
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));

  ClientResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without this curl would wait for the body that a HEAD response announces but does not send.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST") {
    // curl keeps only the pointer, so the body must stay alive until the transfer ends. The
    // explicit size allows null bytes in it, and a POST with an empty body sends length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Zero or less leaves curl's default, which sets no limit on the whole transfer.
  if (timeout_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  if (!transport_.proxy_from_environment) {
    // An empty proxy switches off the environment's proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_blob blob{};
  if (transport_.trusted_roots_pem) {
    // Debian's libcurl adds its built-in CA file and folder unless both are cleared.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    blob.data = const_cast<char*>(transport_.trusted_roots_pem->data());
    blob.len = transport_.trusted_roots_pem->size();
    // curl makes its own copy, so the blob need not outlive this call.
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // errbuf starts zeroed, so an empty one means curl gave no detail and the general text for rc
    // is used.
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(request.method + " " + request.url + ": " + msg);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tavelo::core
