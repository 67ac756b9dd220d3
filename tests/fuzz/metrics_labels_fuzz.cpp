// Label values and child keys from arbitrary bytes through the families and the text
// renderer. The text must stay well formed line by line (only the escapes \\, \" and \n,
// valid UTF-8), every key must split back into its own pairs, and valid values must read
// back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics_registry.h"

namespace {

using tavelo::metrics::Labels;

// The precision argument bounds the print, since a string_view need not end in a NUL. The abort is
// what makes the fuzzer record the input.
[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Strict decoder: n is the number of continuation bytes after the lead byte and r collects the
// code point. E2 82 AC gives n = 2 and r = 0x2, 0x82, then 0x20AC.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t r;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, r = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, r = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, r = b & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
      return false;
    }
    // i + n is the index of the sequence's last byte, so it has to lie inside the text before the
    // loop reads it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      r = (r << 6) | (c & 0x3F);
    }
    // The minimum for each length refuses overlong forms: C0 80 decodes to 0, below 0x80. The next
    // test also refuses surrogates, such as ED A0 80, which gives 0xD800.
    const uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Parses the {...} part of a sample line the way a strict reader does; returns the pairs.
std::vector<std::pair<std::string, std::string>> ParseLabels(std::string_view line,
                                                             std::size_t& pos) {
  // On entry pos must be at the opening brace; on return it is just past the closing one, where
  // the caller expects the space before the sample value. Pairs keep the order of the line, with
  // their values unescaped.
  std::vector<std::pair<std::string, std::string>> out;
  if (line[pos] != '{') Fail("no brace", line);
  ++pos;
  while (pos < line.size() && line[pos] != '}') {
    const std::size_t eq = line.find("=\"", pos);
    if (eq == std::string_view::npos) Fail("label without =\"", line);
    std::string name(line.substr(pos, eq - pos));
    pos = eq + 2;
    std::string value;
    // Consumes the value up to its unescaped quote, so a brace, comma or equals sign inside it
    // cannot end the label list early.
    for (;;) {
      if (pos >= line.size()) Fail("unterminated value", line);
      const char c = line[pos++];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos >= line.size()) Fail("dangling backslash", line);
      const char e = line[pos++];
      if (e == '\\' || e == '"') {
        value += e;
      } else if (e == 'n') {
        value += '\n';
      } else {
        Fail("invalid escape", line);
      }
    }
    out.emplace_back(std::move(name), std::move(value));
    if (pos < line.size() && line[pos] == ',') ++pos;
  }
  if (pos >= line.size()) Fail("unterminated labels", line);
  ++pos;  // '}'
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes taken as a key must not crash the key readers.
  (void)tavelo::metrics::keyToLabels(in);
  (void)tavelo::metrics::keyToLabelString(in);

  // Three label values cut from the input by its first two bytes.
  std::string v[3];
  if (size >= 2) {
    const std::string_view rest = in.substr(2);
    // The + 1 lets a cut fall at the very end and keeps the modulus above zero. With first bytes 2
    // and 3 and the rest "hello", a = 2 % 6 = 2 and b = 2 + 3 % 4 = 5, giving "he", "llo" and an
    // empty value.
    const std::size_t a = rest.empty() ? 0 : static_cast<uint8_t>(in[0]) % (rest.size() + 1);
    const std::size_t b =
        rest.empty() ? 0 : a + static_cast<uint8_t>(in[1]) % (rest.size() - a + 1);
    v[0] = rest.substr(0, a);
    v[1] = rest.substr(a, b - a);
    v[2] = rest.substr(b);
  } else {
    v[0] = in;
  }
  const Labels labels = {{"a", v[0]}, {"b", v[1]}, {"c", v[2]}};
  const std::string key = tavelo::metrics::makeKey(labels);
  if (tavelo::metrics::keyToLabels(key) != labels) Fail("key does not split back", key);
  // The same bytes arranged as another label set never share the key.
  const Labels merged = {{"a", v[0] + ",b=" + v[1]}, {"c", v[2]}};
  // With values x, y and z, merged holds a as "x,b=y". Joining pairs without escaping would give
  // a=x,b=y,c=z for both sets, and two different children would become one.
  if (tavelo::metrics::makeKey(merged) == key) Fail("two label sets share a key", key);

  tavelo::metrics::MetricsRegistry registry("fuzz");
  auto cv = tavelo::metrics::NewCounterVec("fuzz_total", "Counter.", {"a", "b", "c"});
  auto gv = tavelo::metrics::NewGaugeVec("fuzz_gauge", "Gauge.", {"a", "b", "c"});
  auto hv = tavelo::metrics::NewHistogramVec("fuzz_seconds", "Histogram.", {"a", "b", "c"}, {1});
  registry.MustRegister({cv, gv, hv});
  // The counter takes its values by position, in the order the names were declared, and the gauge
  // takes them by name; both are checked against the same labels below. The histogram gets the
  // merged set, which has no b, so a b on its lines fails as unknown.
  cv->WithLabelValues({v[0], v[1], v[2]}).Inc();
  gv->With(labels).Set(static_cast<double>(size));
  hv->With(merged).Observe(0.5);
  const std::string text = registry.RenderText();
  if (!ValidUtf8(text)) Fail("text is not UTF-8", text);

  std::size_t start = 0;
  int samples = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) Fail("text does not end in a line feed", text);
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // The metric names used here contain no brace, so the first one on the line opens the labels.
    std::size_t pos = line.find('{');
    if (pos == std::string_view::npos) Fail("sample without labels", line);
    const auto pairs = ParseLabels(line, pos);
    if (pos >= line.size() || line[pos] != ' ') Fail("no value after labels", line);
    ++samples;
    for (const auto& [name, value] : pairs) {
      // The histogram adds le to its bucket lines itself, so it is in neither label set.
      if (name == "le") continue;
      const Labels& set = line.starts_with("fuzz_seconds") ? merged : labels;
      if (!set.contains(name)) Fail("unknown label", line);
      const std::string& want = set.at(name);
      // Only valid UTF-8 without a NUL has to come back unchanged. Other values may be altered,
      // but must still be rendered as valid UTF-8.
      const bool clean = ValidUtf8(want) && want.find('\0') == std::string::npos;
      if (clean && value != want) Fail("value changed", line);
      if (!ValidUtf8(value)) Fail("value is not UTF-8", line);
    }
  }
  // One counter line, one gauge line and four for the histogram: the buckets for 1 and +Inf, the
  // sum and the count. The total also keeps the loop from passing on text that has no samples.
  if (samples != 1 + 1 + 4) Fail("wrong number of sample lines", text);
  return 0;
}
