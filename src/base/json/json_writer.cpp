// Go encoding/json output forms.
#include "base/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json/go_utf8.h"

namespace tavelo::base {
namespace {

// Produces JSON text in the byte form of Go's encoder. The Append functions add one string, number
// or time to a buffer, and JsonWriter strings them together with the punctuation. Its value
// methods first call BeforeValue, which decides on the comma from a stack with one flag per open
// container and from whether a key was just written. An unsupported number is remembered and comes
// out at Finish, which like Take leaves the writer empty for reuse. IndentJson works separately on
// finished text.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out unchanged: printable ASCII except ", \ and the HTML characters.
constexpr bool IsSafe(unsigned char c) {
  // 0x7F also passes, unlike in GoQuote.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Expects a value below 100.
void AppendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Unescaped bytes are copied in runs: `i` scans ahead, and the span from `start` is flushed just
  // before an escape is written and once more at the end.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsSafe(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      out += '\\';
      switch (c) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '\b':
          out += 'b';
          break;
        case '\f':
          out += 'f';
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JavaScript has treated these two separators as line ends, so they are escaped although they
    // are valid in JSON.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += size;
      continue;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

bool AppendJsonDouble(std::string& out, double v) {
  // Leaves `out` untouched on failure, so JsonWriter::Double can put null there instead.
  if (!std::isfinite(v)) return false;
  // Shortest round-trip digits in exponent form, e.g. "-1.2345e+02".
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but must come out in plain form, as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go writes a negative exponent without its leading zero: 1e-07 becomes 1e-7.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return true;
  }
  // Plain decimal form from the same digits.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // atoi needs a terminated string, which the buffer is not, hence the copy. It accepts the sign:
  // "+02" gives 2.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // 1.5e-03 has digits 15 and exponent -3, so two zeros follow the point: 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return true;
  }
  // One digit more than the exponent stands before the point. 1.2345e+02 has digits 12345 and
  // three of them there, giving 123.45; 5e+03 is padded to 5000.
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return true;
}

void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // ParseRFC3339 maps the same text to ZeroTime, so the zero time survives a round trip.
  if (t == ZeroTime) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds toward the past, so the rest of the day is not negative before 1970 either: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(sys_time<nanoseconds>(ns));
  const year_month_day ymd(day);
  auto rest = sys_time<nanoseconds>(ns) - day;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const int y = static_cast<int>(ymd.year());
  out += static_cast<char>('0' + y / 1000 % 10);
  out += static_cast<char>('0' + y / 100 % 10);
  AppendTwoDigits(out, static_cast<unsigned>(y % 100));
  out += '-';
  AppendTwoDigits(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  AppendTwoDigits(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  AppendTwoDigits(out, static_cast<unsigned>(h.count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(m.count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(s.count()));
  // Less than a second remains, so the nanoseconds fit 32 bits. Trailing zeros are cut, 500000000
  // giving .5, and the zero test guarantees a digit at which the trimming stops.
  auto frac = static_cast<uint32_t>(rest.count());
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }
  out += 'Z';
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

// Runs before keys as well as values. In {"a":1,"b":2} the key b finds the flag set and writes the
// comma; the value 2 finds `after_key_` set, clears it and writes none. At the top level the stack
// is empty and no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_ += c;
  // Pushed after BeforeValue, so that the comma decision uses the flag of the enclosing container.
  has_value_.push_back(false);
}

void JsonWriter::Close(char c) {
  out_ += c;
  if (!has_value_.empty()) has_value_.pop_back();
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  // Set last, because BeforeValue above would clear it and skip the comma.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest values, the int64 minimum and the uint64 maximum, take 20 characters.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(out_, v)) {
    if (!error_)
      error_ = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                 : v > 0       ? "+Inf"
                                                                               : "-Inf"));
    out_ += "null";  // keeps the document well formed; ok() already reports the failure
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Time(std::chrono::system_clock::time_point t) {
  BeforeValue();
  out_ += '"';
  AppendRFC3339Nano(out_, t);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  // Goes in unchecked and unescaped, so the caller must pass one complete JSON value for the
  // document to stay well formed.
  out_ += json;
  return *this;
}

std::string JsonWriter::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified content, so it is cleared explicitly.
  out_.clear();
  has_value_.clear();
  after_key_ = false;
  error_.reset();
  return out;
}

Result<std::string> JsonWriter::Finish() {
  if (error_) {
    // Copied first, because Take resets the error along with the partial output.
    Error e = *error_;
    Take();
    return std::unexpected(std::move(e));
  }
  return Take();
}

// Expects well-formed JSON and does not validate it. Blanks outside strings are dropped and
// replaced by its own layout, while string contents pass through unchanged.
std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // Copies the escaped byte along with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty container stays on one line as {} or [], without a change of depth.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closer lines up with the line that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavelo::base
