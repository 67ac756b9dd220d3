// The pieces of the metrics text format (version 0.0.4) the registry renders with: help and
// type lines, the number forms of sample lines and safe label values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metric_primitives.h"

namespace tavelo::metrics {

// "# HELP <name> <help>" and "# TYPE <name> <type>", without the line feed.
std::string FormatHelp(std::string_view name, std::string_view help);
std::string FormatType(std::string_view name, MetricType type);

// The help line and the type line of a block, each ending in a line feed.
void AppendMetricHead(std::string& out, std::string_view name, std::string_view help,
                      MetricType type);

// The shortest digits that read back as the same double, in plain notation for decimal
// exponents -4..5 and as d.ddde±XX otherwise (1e+06, 1e-05, 2.5, 86400).
void AppendShortest(std::string& out, double v);
// Fixed notation with `decimals` digits after the point, correctly rounded; 0 decimals
// gives every integer digit without a point.
void AppendFixed(std::string& out, double v, int decimals);
void AppendUnsigned(std::string& out, uint64_t v);

// A label value as it goes between the quotes of a sample line: invalid UTF-8 bytes become
// U+FFFD, NUL becomes the text \x00, then backslash, double quote and line feed are escaped.
void AppendLabelValue(std::string& out, std::string_view value);

// Bound text of a bucket line: "+Inf" above 1e300, else the shortest form.
void AppendBound(std::string& out, double bound);

// The bucket, _sum and _count lines of one histogram. A plain histogram (labels == nullptr)
// writes its _sum and _count lines without braces; a family child writes its label text in
// braces, and before le= only when that text is not empty.
void AppendHistogramSamples(std::string& out, std::string_view name, const std::string* labels,
                            const HistogramSnapshot& s);

inline std::string FormatShortest(double v) {
  std::string s;
  AppendShortest(s, v);
  return s;
}
inline std::string FormatFixed(double v, int decimals) {
  std::string s;
  AppendFixed(s, v, decimals);
  return s;
}

}  // namespace tavelo::metrics
