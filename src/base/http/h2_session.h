// The server side of one HTTP/2 connection's framing: the one adapter over nghttp2. The HTTP
// server feeds it the bytes it reads, gets back complete requests, answers each, and writes
// out what the session has to send. No nghttp2 type is seen outside its source.
// Not thread-safe: a connection's task owns its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_handler.h"
#include "base/result.h"

namespace tavelo::base {

struct H2Limits {
  // Streams a client may have open at once; more are refused by the framing layer.
  uint32_t max_concurrent_streams = 100;
  // Header bytes (names and values) per request; more gets 431.
  size_t max_header_bytes = 1 << 20;
  // Body bytes per request; more gets 413 and the rest of the body is dropped.
  size_t max_body_bytes = 1 << 20;
};

class H2ServerSession {
 public:
  // A complete request, or one refused by a cap (`refuse_status` 413 or 431).
  struct Request {
    int32_t stream_id = 0;
    std::string method;     // ":method"
    std::string target;     // ":path", as sent
    std::string authority;  // ":authority"
    HttpHeaders headers;    // regular fields, in arrival order
    std::string body;
    int refuse_status = 0;
  };

  // The session with our SETTINGS queued for sending.
  static Result<std::unique_ptr<H2ServerSession>> Create(const H2Limits& limits);
  ~H2ServerSession();
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  // Takes bytes read from the client; requests completed by them are appended to `ready`.
  // An error means the client broke the protocol: send what TakeOutput gives, then close.
  Result<> Receive(std::string_view bytes, std::vector<Request>& ready);
  // Answers a stream. Names are sent in lower case; connection-specific fields are dropped.
  // `head_only` sends the headers (with the body's length) and no body.
  void Respond(int32_t stream_id, int status, const HttpHeaders& headers, std::string body,
               bool head_only);
  // Asks the client to open no new streams (GOAWAY); streams in progress may finish.
  void GoAway();
  // Bytes to send now; empty when there is nothing.
  std::string TakeOutput();
  // Whether the connection still has a use: false once both sides are done with it.
  bool Alive() const;
  // Streams opened and not yet closed.
  size_t OpenStreams() const;

  struct Impl;

 private:
  explicit H2ServerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::base
