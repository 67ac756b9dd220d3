// Writes test expectations produced by Go's own standard library, so the C++ writer, reader
// and quoting are checked against the real thing without needing Go in CI:
//
//	go run ./scripts/go-oracle   (from the repository root)
//
// writes tests/base/json/go_golden.inc and src/base/json/go_print_ranges.inc.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
	"os"
	"runtime"
	"strconv"
	"strings"
	"time"
	"unicode"
)

// cString writes bytes as a C string literal, escaping everything but letters and digits in
// three-digit octal so no escape runs into the next character.
func cString(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c == ' ' {
			b.WriteByte(c)
		} else {
			fmt.Fprintf(&b, "\\%03o", c)
		}
	}
	b.WriteByte('"')
	return b.String()
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

func marshal(v any) string {
	b, err := json.Marshal(v)
	must(err)
	return string(b)
}

func floats(r *rand.Rand) []float64 {
	fs := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 100, 1e6,
		1e-6, 9.999999e-7, 1e-7, 1e20, 1e21, 9.99999999999999e20, 123456789012345678901,
		math.MaxFloat64, math.SmallestNonzeroFloat64, 2.2250738585072014e-308, 1 << 53,
		1<<53 + 2, 5e-324, 1.5, 0.000123, 123.456, 1e100, -1e-100, 4.35, 0.1 + 0.2}
	for i := 0; i < 3000; i++ {
		switch i % 3 {
		case 0:
			f := math.Float64frombits(r.Uint64())
			if math.IsNaN(f) || math.IsInf(f, 0) {
				continue
			}
			fs = append(fs, f)
		case 1:
			fs = append(fs, (r.Float64()-0.5)*math.Pow(10, float64(r.Intn(60)-30)))
		default:
			fs = append(fs, float64(r.Int63n(1<<62))/math.Pow(10, float64(r.Intn(25))))
		}
	}
	return fs
}

func strs(r *rand.Rand) []string {
	pieces := []string{"a", "Z", "0", " ", "\"", "\\", "<", ">", "&", "'", "\n", "\r", "\t", "\b",
		"\f", "\x00", "\x01", "\x1f", "\x7f", "\u0080", "\u00a0", "\u00ad", "é", "☃", "😀",
		"\u2028", "\u2029", "\ufeff", "\ufffd", "\ue000", "\U0010ffff", "\U0001d173", "\u0378",
		"\xff", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98", "\xc0\xaf", "\xf4\x90\x80\x80", "\u3000",
		"\u200b", "\u0301", "中", "\x80", "\U0001F600\u200d\U0001F680"}
	out := []string{""}
	for _, p := range pieces {
		out = append(out, p)
	}
	for i := 0; i < 1500; i++ {
		var b strings.Builder
		for n := r.Intn(8) + 1; n > 0; n-- {
			switch r.Intn(4) {
			case 0:
				b.WriteByte(byte(r.Intn(256)))
			case 1:
				b.WriteRune(rune(r.Intn(0x110000)))
			default:
				b.WriteString(pieces[r.Intn(len(pieces))])
			}
		}
		out = append(out, b.String())
	}
	return out
}

// The record of the decoding cases: one field of each kind the coordinator records use.
type inner struct {
	Name string `json:"name"`
	Port int32  `json:"port"`
}

type record struct {
	ID     string            `json:"id"`
	On     bool              `json:"on"`
	N32    int32             `json:"n32"`
	N64    int64             `json:"n64"`
	U64    uint64            `json:"u64"`
	Ratio  float64           `json:"ratio"`
	At     time.Time         `json:"at"`
	Exp    *time.Time        `json:"exp,omitempty"`
	Tags   []string          `json:"tags"`
	Params map[string]string `json:"params"`
	Inner  *inner            `json:"inner"`
	List   []inner           `json:"list"`
}

// docs makes reply documents: every field under its own name or a case variant, with values
// of the right or a wrong kind, nulls, unknown keys and odd text.
func docs(r *rand.Rand) []string {
	keys := []string{"id", "on", "n32", "n64", "u64", "ratio", "at", "exp", "tags", "params",
		"inner", "list"}
	strs := []string{`""`, `"x"`, `"a\u003cb"`, `"\ud800"`, `"\ud83d\ude00"`, "\"\xff\xfe\"",
		`"\u00e9\n"`, `"\ud800\udc00\udc00"`, `"tab\there"`, "\"\xe2\x80\xa8\"", "null"}
	times := []string{`"2024-05-01T12:00:00Z"`, `"2024-05-01T12:00:00.5+02:00"`,
		`"0001-01-01T00:00:00Z"`, `"2024-05-01T2:00:00,25Z"`, `"1999-12-31T23:59:59.999999999-08:00"`, "null"}
	good := map[string][]string{
		"id": strs, "on": {"true", "false", "null"},
		"n32":   {"0", "1", "-1", "2147483647", "-2147483648", "null"},
		"n64":   {"0", "-1", "9223372036854775807", "-9223372036854775808", "2147483648", "null"},
		"u64":   {"0", "1", "18446744073709551615", "null"},
		"ratio": {"0", "1", "1.5", "1e-7", "-2.5e22", "123456789.125", "2", "1e21", "null"},
		"at":    times, "exp": times,
		"tags":   {"[]", `["a","b"]`, `["a",null]`, "null", `["\u003c"]`},
		"params": {"{}", `{"k":"v","z":null}`, `{"b":"2","a":"1"}`, "null"},
		"inner":  {`{"name":"n","port":80}`, `{"NAME":"n","Port":7}`, "{}", "null", `{"other":1}`},
		"list":   {`[{"name":"a"},{"port":2}]`, "[]", "null", `[{"PORT":1},null]`},
	}
	bad := []string{`"x"`, "1.0", "1.5", "2147483648", "-1", "true", "[]", "{}", `[1]`,
		`{"k":1}`, `[{"port":"x"}]`, `{"port":1.5}`, `"not a time"`, "1e3", "9223372036854775808"}
	pick := func(k string) string {
		if r.Intn(20) == 0 {
			return bad[r.Intn(len(bad))]
		}
		return good[k][r.Intn(len(good[k]))]
	}
	variant := func(k string) string {
		switch r.Intn(6) {
		case 0:
			return strings.ToUpper(k)
		case 1:
			return strings.ToUpper(k[:1]) + k[1:]
		case 2:
			if strings.ContainsAny(k, "sk") {
				return strings.NewReplacer("s", "\u017f", "k", "\u212a").Replace(k)
			}
		}
		return k
	}
	var out []string
	for i := 0; i < 400; i++ {
		var parts []string
		for _, k := range keys {
			if r.Intn(3) == 0 {
				continue
			}
			parts = append(parts, `"`+variant(k)+`":`+pick(k))
		}
		if r.Intn(4) == 0 {
			parts = append(parts, `"unknown_`+fmt.Sprint(i)+`":`+bad[r.Intn(len(bad))])
		}
		r.Shuffle(len(parts), func(a, b int) { parts[a], parts[b] = parts[b], parts[a] })
		out = append(out, "{"+strings.Join(parts, ",")+"}")
	}
	return out
}

func main() {
	if runtime.Version() < "go1.22" {
		panic("needs Go 1.22 or later (\\b and \\f escapes)")
	}
	r := rand.New(rand.NewSource(1))
	f, err := os.Create("tests/base/json/go_golden.inc")
	must(err)
	w := bufio.NewWriter(f)
	fmt.Fprintf(w, "// Generated by scripts/go-oracle with %s; do not edit.\n\n", runtime.Version())

	fmt.Fprintln(w, "// Doubles by bit pattern and their JSON text.")
	fmt.Fprintln(w, "const GoldenDouble kGoldenDoubles[] = {")
	for _, v := range floats(r) {
		fmt.Fprintf(w, "    {0x%016xull, %s},\n", math.Float64bits(v), cString(marshal(v)))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// Texts as a JSON string and as strconv.Quote writes them.")
	fmt.Fprintln(w, "const GoldenString kGoldenStrings[] = {")
	for _, s := range strs(r) {
		fmt.Fprintf(w, "    {S(%s), %s, %s},\n", cString(s), cString(marshal(s)), cString(strconv.Quote(s)))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// Instants (Unix nanoseconds) and their JSON time text.")
	fmt.Fprintln(w, "const GoldenTime kGoldenTimes[] = {")
	for i := 0; i < 300; i++ {
		ns := r.Int63()
		if i%2 == 0 {
			ns = -ns
		}
		switch i % 5 {
		case 1:
			ns -= ns % 1e9
		case 2:
			ns -= ns % 1e6
		case 3:
			ns -= ns % 1e3
		}
		fmt.Fprintf(w, "    {%dll, %s},\n", ns, cString(marshal(time.Unix(0, ns).UTC())))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// JSON time texts: whether Go accepts them, and the instant in UTC when it does.")
	fmt.Fprintln(w, "const GoldenTimeParse kGoldenTimeParses[] = {")
	for _, s := range []string{"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z",
		"2024-05-01T12:00:00.1234567891234Z", "2024-05-01T12:00:00+02:30",
		"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00+23:59", "2024-05-01T12:00:00+24:00",
		"2024-05-01T12:00:00+01:60", "2024-05-01t12:00:00Z", "2024-05-01T12:00:00z",
		"2024-05-01 12:00:00Z", "2024-05-01T2:00:00Z", "2024-05-01T12:00:00,5Z",
		"2024-05-01T12:00:00.Z", "2024-05-01T12:00:60Z", "2024-05-01T24:00:00Z",
		"2023-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
		"2024-5-01T00:00:00Z", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01T12:00Z",
		"0001-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z", "2024-05-01T12:00:00+0200",
		"2024-05-01T12:00:00 Z", " 2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+01:00"} {
		var t time.Time
		err := json.Unmarshal([]byte(marshal(s)), &t)
		want := ""
		if err == nil {
			want = t.UTC().Format(time.RFC3339Nano)
		}
		fmt.Fprintf(w, "    {%s, %v, %s},\n", cString(s), err == nil, cString(want))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// Number literals decoded into a field of each width: accepted, and the value as text.")
	fmt.Fprintln(w, "const GoldenNumber kGoldenNumbers[] = {")
	for _, lit := range []string{"0", "-0", "1", "-1", "1.0", "1e3", "1E3", "-0.0", "0.5",
		"2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
		"9223372036854775808", "-9223372036854775808", "-9223372036854775809",
		"18446744073709551615", "18446744073709551616", "1e308", "123456789012345678901234567890",
		"4.9e-324", "1e-400", "\"1\"", "true", "null", "[]", "{}"} {
		doc := []byte(`{"v":` + lit + `}`)
		var i32 struct{ V int32 }
		var i64 struct{ V int64 }
		var u64 struct{ V uint64 }
		var f64 struct{ V float64 }
		e1, e2, e3, e4 := json.Unmarshal(doc, &i32), json.Unmarshal(doc, &i64),
			json.Unmarshal(doc, &u64), json.Unmarshal(doc, &f64)
		fmt.Fprintf(w, "    {%s, {%v, %v, %v, %v}, {%s, %s, %s, %s}},\n", cString(lit),
			e1 == nil, e2 == nil, e3 == nil, e4 == nil,
			cString(fmt.Sprint(i32.V)), cString(fmt.Sprint(i64.V)), cString(fmt.Sprint(u64.V)),
			cString(strconv.FormatFloat(f64.V, 'g', -1, 64)))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// Documents decoded into the test record: accepted, and the record written back.")
	fmt.Fprintln(w, "const GoldenDecode kGoldenDecodes[] = {")
	for _, d := range docs(r) {
		var rec record
		err := json.Unmarshal([]byte(d), &rec)
		want := ""
		if err == nil {
			// The C++ side keeps instants, not the offset they were written with.
			rec.At = rec.At.UTC()
			if rec.Exp != nil {
				*rec.Exp = rec.Exp.UTC()
			}
			want = marshal(rec)
		}
		fmt.Fprintf(w, "    {S(%s), %v, S(%s)},\n", cString(d), err == nil, cString(want))
	}
	fmt.Fprint(w, "};\n\n")

	fmt.Fprintln(w, "// Cut and spliced documents: whether Go reads them whole (Unmarshal) and as a first value (Decoder).")
	fmt.Fprintln(w, "const GoldenSyntax kGoldenSyntax[] = {")
	bits := []string{"{", "}", "[", "]", ",", ":", `"`, `\`, `\u`, "d800", "0", "-", ".", "e",
		"+", "1", " ", "\n", "null", "nul", "true", "tru", "\x00", "\x7f", "\xff", "\t", "/", "x",
		"\xef\xbb\xbf"}
	seeds := append(docs(r)[:50], `{"a":[1,2.5,-0,1e5,"x"],"b":{"c":null}}`, `"text"`, `12`, `[]`)
	for i := 0; i < 600; i++ {
		d := []byte(seeds[r.Intn(len(seeds))])
		for n := r.Intn(3) + 1; n > 0; n-- {
			p := r.Intn(len(d) + 1)
			switch r.Intn(3) {
			case 0:
				if p < len(d) {
					d = append(d[:p:p], d[p+1:]...)
				}
			case 1:
				d = append(d[:p:p], append([]byte(bits[r.Intn(len(bits))]), d[p:]...)...)
			default:
				if p < len(d) {
					d = append([]byte(nil), d[:p]...)
				}
			}
		}
		var v any
		whole := json.Unmarshal(d, &v) == nil
		first := json.NewDecoder(strings.NewReader(string(d))).Decode(&v) == nil
		fmt.Fprintf(w, "    {S(%s), %v, %v},\n", cString(string(d)), whole, first)
	}
	fmt.Fprintln(w, "};")
	must(w.Flush())
	must(f.Close())

	// The printable runes of strconv.Quote as ranges.
	p, err := os.Create("src/base/json/go_print_ranges.inc")
	must(err)
	pw := bufio.NewWriter(p)
	fmt.Fprintf(pw, "// Generated by scripts/go-oracle from strconv.IsPrint of %s (Unicode %s).\n",
		runtime.Version(), unicode.Version)
	fmt.Fprintln(pw, "// Inclusive ranges of printable code points, ascending.")
	start, n := rune(-1), 0
	flush := func(a, b rune) {
		fmt.Fprintf(pw, "{0x%X, 0x%X},", a, b)
		if n++; n%4 == 0 {
			fmt.Fprintln(pw)
		} else {
			fmt.Fprint(pw, " ")
		}
	}
	for c := rune(0); c <= unicode.MaxRune; c++ {
		if strconv.IsPrint(c) {
			if start < 0 {
				start = c
			}
		} else if start >= 0 {
			flush(start, c-1)
			start = -1
		}
	}
	if start >= 0 {
		flush(start, unicode.MaxRune)
	}
	fmt.Fprintln(pw)
	must(pw.Flush())
	must(p.Close())
}
