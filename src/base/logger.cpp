// JSON-line logger.
#include "base/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/json/json_writer.h"

namespace tavelo::base {
namespace {

// One key of a line or nested object with where its value comes from.
struct Entry {
  std::string_view key;
  std::string_view text;  // used when value is null
  const LogValue* value = nullptr;
  size_t order = 0;  // position when added, for ties
};

// Sorts by key bytes; of entries with the same key the one added last wins, so event fields
// replace the logger's own keys and a repeated event key keeps its last value.
void WriteObject(JsonWriter& w, std::vector<Entry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) entries[i].order = i;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
  w.BeginObject();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    w.Key(entries[i].key);
    if (entries[i].value)
      entries[i].value->Write(w);
    else
      w.String(entries[i].text);
  }
  w.EndObject();
}

// A list of fields as one object.
void WriteFields(JsonWriter& w, const std::vector<LogField>& fields) {
  std::vector<Entry> entries;
  entries.reserve(fields.size());
  for (const auto& f : fields) entries.push_back({f.key, {}, &f.value});
  WriteObject(w, entries);
}

void WriteAll(int fd, std::string_view line) {
  // One write normally takes the whole line; like Go's file writes, finish a short write.
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogValue::Write(JsonWriter& w) const {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          w.Time(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          w.BeginArray();
          for (const auto& s : v) w.String(s);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, std::vector<LogField>>) {
          WriteFields(w, v);
        } else {
          w.BeginArray();
          for (const auto& fields : v) WriteFields(w, fields);
          w.EndArray();
        }
      },
      v_);
}

Logger::Logger(std::string service, int fd)
    : Logger(std::move(service), fd, [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(std::string service, int fd, Clock clock)
    : service_(std::move(service)), fd_(fd), clock_(std::move(clock)) {}

void Logger::SetNodeID(std::string node_id) {
  std::unique_lock lock(base_mu_);
  node_id_ = std::move(node_id);
}

std::optional<std::string> Logger::Encode(std::string_view level, std::string_view msg,
                                          const LogFields& fields) const {
  std::string ts;
  AppendRFC3339Nano(ts, clock_());
  std::string node_id;
  {
    std::shared_lock lock(base_mu_);
    node_id = node_id_;
  }
  std::vector<Entry> entries;
  entries.reserve(8 + fields.size());
  entries.push_back({"ts", ts});
  entries.push_back({"level", level});
  entries.push_back({"msg", msg});
  entries.push_back({"service", service_});
  entries.push_back({"node_id", node_id});
  entries.push_back({"peer_id", {}});
  entries.push_back({"request_id", {}});
  entries.push_back({"error", {}});
  for (const auto& f : fields) entries.push_back({f.key, {}, &f.value});

  JsonWriter w;
  WriteObject(w, entries);
  auto line = w.Finish();
  if (!line) return std::nullopt;
  line->push_back('\n');
  return std::move(*line);
}

void Logger::Log(std::string_view level, std::string_view msg, const LogFields& fields) {
  if (auto line = Encode(level, msg, fields)) {
    std::lock_guard lock(write_mu_);
    WriteAll(fd_, *line);
  }
}

void Logger::Info(std::string_view msg, const LogFields& fields) { Log("info", msg, fields); }
void Logger::Warn(std::string_view msg, const LogFields& fields) { Log("warn", msg, fields); }
void Logger::Error(std::string_view msg, const LogFields& fields) { Log("error", msg, fields); }

void Logger::Fatal(std::string_view msg, const LogFields& fields) {
  // Anything a component printed through stdio must precede the fatal line, as it would with
  // unbuffered output.
  std::fflush(nullptr);
  Log("fatal", msg, fields);
  ::_exit(1);
}

}  // namespace tavelo::base
