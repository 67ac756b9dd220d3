/*
 * Implements the header list, the buffering and recording response writers, and the route table.
 * ServeMux picks a handler by exact path, and the handler answers through a ResponseWriter, which
 * may be a StatusRecorder wrapped around a BufferedResponse.
 */
#include "base/http/http_handler.h"

#include <strings.h>

#include <algorithm>

namespace tavelo::base {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are compared first, and strncasecmp gets one because views need not end in a zero
  // byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// An absent field and an empty one both give ""; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, name); });
}

// The field moves to the end of the list. Neither view may point into this object's own entries,
// since Del can free that text before Add copies it.
void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

// Uses up the stream, so a second call finds nothing more. It sets no size limit of its own.
std::string HttpRequest::ReadAll() {
  std::string out;
  if (!body) return out;
  char buf[8192];
  while (size_t n = body->Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

void BufferedResponse::WriteHeader(int status) {
  // 0 stands for "none written yet", so later calls leave the first status in place.
  if (status_ == 0) status_ = status;
}

size_t BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return data.size();
}

void StatusRecorder::WriteHeader(int status) {
  status_ = status;
  inner_.WriteHeader(status);
}

size_t StatusRecorder::Write(std::string_view data) {
  size_t n = inner_.Write(data);
  // Counts what `inner_` reports as taken, not the size offered.
  bytes_ += n;
  return n;
}

void WriteHttpError(ResponseWriter& w, std::string_view text, int status) {
  // Headers are set before the status, as a writer may send them once it has the status.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

void ServeMux::Handle(std::string path, HttpHandler handler) {
  // Registering a path again replaces its earlier handler.
  routes_[std::move(path)] = std::move(handler);
}

void ServeMux::Serve(ResponseWriter& w, HttpRequest& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    WriteHttpError(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

HttpHandler ServeMux::AsHandler() const {
  // Holds the same table, not a copy. If no shared_ptr owns the table, shared_from_this throws
  // std::bad_weak_ptr.
  return [self = shared_from_this()](ResponseWriter& w, HttpRequest& r) { self->Serve(w, r); };
}

}  // namespace tavelo::base
