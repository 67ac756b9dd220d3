// The HTTP handler types every server and wrapper works with: headers, request, response
// writer, handler and an exact-path route table. The Beast server adapts to these once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelo::base {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  std::string Get(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body as a stream, so wrappers can count what handlers actually read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `out`; 0 at the end.
  virtual size_t Read(char* out, size_t n) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // percent-decoded, without the query
  HttpHeaders headers;
  std::string remote_addr;  // "host:port" as the server saw it; "" when it could not be read
  bool tls = false;
  std::shared_ptr<BodyReader> body;  // absent when the request has no body

  // Reads the whole remaining body.
  std::string ReadAll();
};

// The response side as the handlers and wrappers see it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HttpHeaders& Header() = 0;
  // The first status written is the one sent; later calls are passed on but change nothing.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 first when none was written); returns the count taken.
  virtual size_t Write(std::string_view data) = 0;
  virtual void Flush() {}
};

using HttpHandler = std::function<void(ResponseWriter&, HttpRequest&)>;

// A response kept in memory, as the server buffers it before sending and as tests read it.
// The first status written is kept; a body without one means 200.
class BufferedResponse : public ResponseWriter {
 public:
  HttpHeaders& Header() override { return headers_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  int status() const { return status_ == 0 ? 200 : status_; }
  HttpHeaders& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  HttpHeaders headers_;
  int status_ = 0;
  std::string body_;
};

// Passes everything to `inner` and remembers the last status asked for (200 when none) and
// the body bytes taken: what the request log and the request metrics report.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  HttpHeaders& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  void Flush() override { inner_.Flush(); }
  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  uint64_t bytes_ = 0;
};

// Text error: "text/plain; charset=utf-8", "nosniff", the status and the text plus "\n".
void WriteHttpError(ResponseWriter& w, std::string_view text, int status);

// Exact-path route table; other paths get the not-found answer (404).
class ServeMux : public std::enable_shared_from_this<ServeMux> {
 public:
  void Handle(std::string path, HttpHandler handler);
  void Serve(ResponseWriter& w, HttpRequest& r) const;
  bool Has(std::string_view path) const { return routes_.find(path) != routes_.end(); }
  // The table as a handler; it keeps the table alive (the table must be held by a shared_ptr).
  HttpHandler AsHandler() const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

}  // namespace tavelo::base
