/*
 * Builds metric text by appending to a string the caller owns, so a block is composed by calling
 * the functions in output order. AppendHistogramSamples drives the number writers: bounds pass
 * through AppendBound to AppendShortest, counts through AppendUnsigned and the sum through
 * AppendFixed. Digits come from std::to_chars, which ignores the locale, so the decimal separator
 * stays a point. No state is kept between calls.
 */
#include "metrics/text_exposition.h"

#include <charconv>
#include <cmath>

#include "base/json/go_utf8.h"

namespace tavelo::metrics {

// The help text is copied unescaped, so it must not contain a line feed, which would end the help
// line early.
std::string FormatHelp(std::string_view name, std::string_view help) {
  std::string s = "# HELP ";
  s.append(name).append(" ").append(help);
  return s;
}

std::string FormatType(std::string_view name, MetricType type) {
  std::string s = "# TYPE ";
  s.append(name).append(" ").append(String(type));
  return s;
}

void AppendMetricHead(std::string& out, std::string_view name, std::string_view help,
                      MetricType type) {
  out += FormatHelp(name, help);
  out += '\n';
  out += FormatType(name, type);
  out += '\n';
}

namespace {

// +Inf, -Inf and NaN in every floating form; true when `v` was one of them.
bool AppendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

}  // namespace

void AppendShortest(std::string& out, double v) {
  // Must come first: to_chars writes infinities and NaN without an 'e', and the split below
  // depends on finding one.
  if (AppendNonFinite(out, v)) return;
  char buf[64];
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const std::size_t e_pos = sci.find('e');
  // The exponent: a sign, then at least two digits.
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  // from_chars accepts no leading '+', so the sign is cut off here and applied afterwards.
  exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;
  if (exp < -4 || exp > 5) {
    out.append(sci);  // already the exponent form with at least two exponent digits
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // 2.5e-04 has exp -4 and digits 25: "0.", three zeros, then the digits give 0.00025.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // 8.64e+04 has digits 864 and int_digits 5, so two zeros are padded for 86400; 2.5e+00 has
  // int_digits 1 and splits into 2.5.
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

// The buffer has room for a sign, 309 digits, the point and up to 89 decimals; a larger `decimals`
// needs a larger buffer.
void AppendFixed(std::string& out, double v, int decimals) {
  if (AppendNonFinite(out, v)) return;
  char buf[400];  // DBL_MAX has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, res.ptr);
}

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendBound(std::string& out, double bound) {
  // An infinite bound and a huge finite one such as DBL_MAX both read as +Inf.
  if (bound > 1e300) {
    out += "+Inf";
  } else {
    AppendShortest(out, bound);
  }
}

// Bucket counts are written as the snapshot holds them, in its order, so running totals and the
// closing +Inf bucket must already be there. `labels` is ready-made text without braces, its
// values already escaped.
void AppendHistogramSamples(std::string& out, std::string_view name, const std::string* labels,
                            const HistogramSnapshot& s) {
  for (const HistogramBucket& b : s.Buckets) {
    out += name;
    out += "_bucket{";
    if (labels && !labels->empty()) {
      out += *labels;
      out += ',';
    }
    out += "le=\"";
    AppendBound(out, b.Bound);
    out += "\"} ";
    AppendUnsigned(out, b.Count);
    out += '\n';
  }
  const auto suffix = [&](std::string_view what) {
    out += name;
    out += what;
    // Tests the pointer, not the text: a child with empty labels gets "{}" here.
    if (labels) {
      out += '{';
      out += *labels;
      out += '}';
    }
    out += ' ';
  };
  suffix("_sum");
  AppendFixed(out, s.Sum, 4);
  out += '\n';
  suffix("_count");
  AppendUnsigned(out, s.Count);
  out += '\n';
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const base::DecodedRune d = base::DecodeRune(value.substr(i));
    // The size tells a bad byte from a genuine U+FFFD in the input, which is three bytes long and
    // is copied unchanged below.
    if (d.rune == base::kRuneError && d.size == 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (d.rune == '\\') {
      out += "\\\\";
    } else if (d.rune == '"') {
      out += "\\\"";
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == 0) {
      // The format has no escape for NUL; its text form keeps the value visible and whole.
      out += "\\\\x00";
    } else {
      out.append(value.substr(i, d.size));
    }
    i += d.size;
  }
}

}  // namespace tavelo::metrics
