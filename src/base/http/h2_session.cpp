/*
 * Turns the bytes of an HTTP/2 client into whole requests, and responses back into bytes. Receive
 * feeds nghttp2, which calls the static callbacks before it returns; they gather each stream's
 * fields and body in `incoming`, and Complete moves a finished request to the caller's vector.
 * Respond queues the headers and parks the body in `outgoing`, from which ReadBody feeds nghttp2
 * while TakeOutput collects frames. No call sends anything itself, so the caller has to drain
 * TakeOutput after Create, Receive, Respond and GoAway.
 */
#include "base/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace tavelo::base {

namespace {

// Stays in the map after the request is handed over, until the stream closes.
struct Incoming {
  H2ServerSession::Request request;
  // Names plus values, pseudo-headers and trailers included: ":method" with "GET" adds 10.
  size_t header_bytes = 0;
  bool dispatched = false;
};

struct Outgoing {
  std::string body;
  size_t offset = 0;
};

// Expects a name already in lower case. HTTP/2 treats a message carrying these fields as
// malformed, so Respond leaves them out.
bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result only points into the two strings, which must stay put until nghttp2_submit_response
// has run. With NGHTTP2_NV_FLAG_NONE, nghttp2 makes its own copies there. The const_casts merely
// fit the C struct.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2ServerSession::Impl {
  H2Limits limits;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Incoming> incoming;   // stream id -> request being received
  std::map<int32_t, Outgoing> outgoing;   // stream id -> response body being sent
  // Set only while Receive runs, as it points at the caller's vector.
  std::vector<Request>* ready = nullptr;  // where Receive puts completed requests

  // `session` is still null when Create fails early; nghttp2_session_del accepts that.
  ~Impl() { nghttp2_session_del(session); }

  // `user_data` is the address Create registered. It stays right when ownership moves into
  // H2ServerSession, because the Impl itself does not move on the heap.
  static Impl& Of(void* user_data) { return *static_cast<Impl*>(user_data); }

  // Hands a request over at most once. A 431 request goes out right after its headers, and the end
  // of its body later brings a second call, which `dispatched` stops. Moving the request leaves
  // its integer `refuse_status` in the map entry, so body bytes that still arrive are dropped by
  // OnDataChunk.
  void Complete(int32_t stream_id) {
    auto it = incoming.find(stream_id);
    if (it == incoming.end() || it->second.dispatched || ready == nullptr) return;
    it->second.dispatched = true;
    ready->push_back(std::move(it->second.request));
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category, so they start no new entry and
    // OnHeader adds them to the existing one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Incoming in;
    in.request.stream_id = frame->hd.stream_id;
    Of(user_data).incoming.emplace(frame->hd.stream_id, std::move(in));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    Impl& self = Of(user_data);
    auto it = self.incoming.find(frame->hd.stream_id);
    if (it == self.incoming.end()) return 0;
    Incoming& in = it->second;
    // Counting goes on after the limit is passed, so each later field lands in the branch below
    // and is not stored. Returning 0 keeps the connection and its other streams going; the refusal
    // is carried by the status alone.
    in.header_bytes += namelen + valuelen;
    if (in.header_bytes > self.limits.max_header_bytes) {
      in.request.refuse_status = 431;
      return 0;
    }
    // Catches trailers that follow a body already refused with 413.
    if (in.request.refuse_status != 0) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      in.request.method = v;
    } else if (n == ":path") {
      in.request.target = v;
    } else if (n == ":authority") {
      in.request.authority = v;
    } else if (!n.empty() && n[0] != ':') {
      // Pseudo-headers not matched above, such as ":scheme", are dropped.
      in.request.headers.Add(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    Impl& self = Of(user_data);
    auto it = self.incoming.find(stream_id);
    if (it == self.incoming.end()) return 0;
    Request& r = it->second.request;
    if (r.refuse_status != 0) return 0;
    // With a limit of 1048576 and 1040000 bytes stored, a chunk of 16384 would make 1056384, so
    // the request becomes a 413. Reaching the limit exactly is allowed.
    if (r.body.size() + len > self.limits.max_body_bytes) {
      r.refuse_status = 413;
      r.body.clear();
      // clear() alone would keep the buffer allocated for as long as the client holds the stream
      // open.
      r.body.shrink_to_fit();
      return 0;
    }
    r.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Runs once a frame is complete, and for HEADERS after all its fields went through OnHeader. A
  // request ends with END_STREAM on HEADERS when it has no body, or on its last DATA or trailers.
  // A 413 request is also handed over at that point, unlike a 431.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = Of(user_data);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self.Complete(frame->hd.stream_id);
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      // A refused request is answered at once; its body is not waited for.
      auto it = self.incoming.find(frame->hd.stream_id);
      if (it != self.incoming.end() && it->second.request.refuse_status == 431) {
        self.Complete(frame->hd.stream_id);
      }
    }
    return 0;
  }

  // A stream reset before its request was complete is forgotten here and never reaches the caller;
  // a response body not fully sent is discarded.
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Impl& self = Of(user_data);
    self.incoming.erase(stream_id);
    self.outgoing.erase(stream_id);
    return 0;
  }

  // Called by nghttp2 when it can send more of a body. A body of 20000 bytes with room for 16384
  // goes out as 16384 and then 3616, the second with the EOF flag, which ends the stream. Without
  // that flag nghttp2 would keep asking for data.
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Impl& self = Of(user_data);
    auto it = self.outgoing.find(stream_id);
    if (it == self.outgoing.end()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Outgoing& out = it->second;
    size_t n = std::min(length, out.body.size() - out.offset);
    std::memcpy(buf, out.body.data() + out.offset, n);
    out.offset += n;
    if (out.offset == out.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2ServerSession::H2ServerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as its unique_ptr needs.
H2ServerSession::~H2ServerSession() = default;

Result<std::unique_ptr<H2ServerSession>> H2ServerSession::Create(const H2Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Bounds what one client can make the session hold for streams it resets or never ends.
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // nghttp2 copies the callbacks and options into the session, so both can be freed right after,
  // whether or not the call succeeded.
  int rc = nghttp2_session_server_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return fail(std::string("http2: ") + nghttp2_strerror(rc));
  // Announcing the header limit is only advice to the client; OnHeader enforces it. The protocol's
  // count adds 32 bytes per field, which OnHeader's does not.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits.max_header_bytes)},
  };
  rc = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rc != 0) return fail(std::string("http2: ") + nghttp2_strerror(rc));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<H2ServerSession>(new H2ServerSession(std::move(impl)));
}

// Requests completed before a protocol error in the same bytes are still in `ready` when this
// fails.
Result<> H2ServerSession::Receive(std::string_view bytes, std::vector<Request>& ready) {
  impl_->ready = &ready;
  ssize_t rc = nghttp2_session_mem_recv(
      impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  impl_->ready = nullptr;
  if (rc < 0) return fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rc)));
  return {};
}

void H2ServerSession::Respond(int32_t stream_id, int status, const HttpHeaders& headers,
                              std::string body, bool head_only) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Pseudo-headers have to come before regular fields, so ":status" goes in first.
  fields.emplace_back(":status", std::to_string(status));
  bool has_length = false;
  for (const auto& [k, v] : headers.entries()) {
    std::string name = Lower(k);
    if (IsConnectionSpecific(name)) continue;
    has_length = has_length || name == "content-length";
    fields.emplace_back(std::move(name), v);
  }
  // Has to run before `body` is moved below. A length set by the handler is kept, and a HEAD
  // answer states the body's size without sending it.
  if (!has_length) fields.emplace_back("content-length", std::to_string(body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // Pointers are taken only once `fields` is complete, because growing the vector could move the
  // strings they refer to.
  for (const auto& [k, v] : fields) nva.push_back(Field(k, v));
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::ReadBody;
  bool with_body = !head_only && !body.empty();
  // Stored under the stream id, which is how ReadBody finds it. With no provider, nghttp2 ends the
  // stream with the headers.
  if (with_body) impl_->outgoing[stream_id] = Outgoing{std::move(body), 0};
  nghttp2_submit_response(impl_->session, stream_id, nva.data(), nva.size(),
                          with_body ? &provider : nullptr);
}

void H2ServerSession::GoAway() {
  nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR);
}

std::string H2ServerSession::TakeOutput() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    // `data` belongs to nghttp2 and is valid only until the next call, so each piece is copied at
    // once. Zero means nothing is left to send, and a negative error ends the loop the same way.
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

bool H2ServerSession::Alive() const {
  // Either is enough: output still queued keeps the session alive after reading is over.
  return nghttp2_session_want_read(impl_->session) || nghttp2_session_want_write(impl_->session);
}

// Includes requests already handed over whose streams have not closed yet.
size_t H2ServerSession::OpenStreams() const { return impl_->incoming.size(); }

}  // namespace tavelo::base
