#include "audio/document/json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <locale.h>
#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnel::audio::json {

namespace {

// Strict RFC 8259 with UTF-8 validation; iterative so that deep nesting cannot overflow the
// stack. Numbers come to the handler as text and are converted below: the library's own
// full-precision conversion reads out of bounds (and returns garbage) for fractions with a few
// hundred leading zeros, and its plain one is not correctly rounded.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

constexpr double kTwoPow53 = 9007199254740992.0;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there do not form one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Correctly rounded, locale-independent text to double (glibc's strtod in the C locale).
double toDouble(const char* text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(text, nullptr, c);
}

// Builds the document from the reader's events, converting each number the way the library
// types it: integers that fit 32 or 64 bits stay integers, everything else becomes a double.
class NumberConvertingHandler {
 public:
  NumberConvertingHandler(rapidjson::Document& doc, rapidjson::MemoryStream& stream)
      : doc_(doc), stream_(stream) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return validString(s, n) && doc_.String(s, n, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    return validString(s, n) && doc_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType n) { return doc_.EndObject(n); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return doc_.EndArray(n); }

  // The text is a valid JSON number, zero-terminated.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    if (text.find_first_of(".eE") == std::string_view::npos) {
      const bool minus = text.front() == '-';
      std::uint64_t magnitude = 0;
      const char* digits = s + (minus ? 1 : 0);
      auto [end, ec] = std::from_chars(digits, s + n, magnitude);
      if (ec == std::errc() && end == s + n) {
        if (!minus)
          return magnitude <= 0xFFFFFFFFu ? doc_.Uint(static_cast<unsigned>(magnitude))
                                          : doc_.Uint64(magnitude);
        if (magnitude <= 0x80000000u) return doc_.Int(static_cast<int>(-std::int64_t(magnitude)));
        if (magnitude <= 0x8000000000000000u)
          return doc_.Int64(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    const double d = toDouble(s);
    if (std::isinf(d)) {
      tooBigAt_ = stream_.Tell() - n;
      return false;
    }
    return doc_.Double(d);
  }

  // Where a number too large for a double starts, or npos.
  std::size_t tooBigAt() const { return tooBigAt_; }
  // Where a lone low-surrogate escape stands, or npos.
  std::size_t loneSurrogateAt() const { return loneSurrogateAt_; }

 private:
  // The input bytes are validated, so a decoded string can only be invalid UTF-8 when an escape
  // \uDC00..\uDFFF had no high surrogate before it; the library lets that through as the bytes
  // of a surrogate. Such a string is refused like any other invalid text.
  bool validString(const char* s, rapidjson::SizeType n) {
    const std::string_view text(s, n);
    for (std::size_t i = 0; i < text.size();) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = utf8SequenceLength(text, i);
      if (len == 0) {
        loneSurrogateAt_ = findLoneSurrogate(stream_.Tell());
        return false;
      }
      i += len;
    }
    return true;
  }

  // The offset of the first lone low-surrogate escape in the string literal that ends just
  // before `end` (the reader has checked its syntax).
  std::size_t findLoneSurrogate(std::size_t end) const {
    const char* base = stream_.begin_;
    std::size_t open = end - 1;  // the closing quote
    for (;;) {
      --open;
      if (base[open] != '"') continue;
      std::size_t slashes = 0;
      while (open - slashes > 0 && base[open - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    auto hex4 = [&](std::size_t at) {
      unsigned v = 0;
      std::from_chars(base + at, base + at + 4, v, 16);
      return v;
    };
    for (std::size_t i = open + 1; i + 1 < end; ++i) {
      if (base[i] != '\\') continue;
      if (base[i + 1] != 'u') {
        ++i;
        continue;
      }
      const unsigned unit = hex4(i + 2);
      if (unit >= 0xDC00 && unit <= 0xDFFF) return i;
      i += (unit >= 0xD800 && unit <= 0xDBFF) ? 11 : 5;  // a pair is two escapes
    }
    return end;
  }

  rapidjson::Document& doc_;
  rapidjson::MemoryStream& stream_;
  std::size_t tooBigAt_ = std::string_view::npos;
  std::size_t loneSurrogateAt_ = std::string_view::npos;
};

// Length of the JSON number (RFC 8259 grammar) that starts at s[i], or 0 when none does.
std::size_t numberLength(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i - start;
}

// The reader refuses some numbers that a double holds: a zero with an exponent above 308
// ("0e400") and a mantissa of more than 308 integer digits, whatever its exponent. A copy of the
// text in which every number outside strings that is not a short integer and has a finite value
// is written as its shortest scientific text, padded with spaces to its old length: the
// same double, and every byte offset of the text stays where it was.
std::string withShortNumbers(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t n = numberLength(out, i);
    if (n == 0) {
      ++i;
      continue;
    }
    const std::string token = out.substr(i, n);
    // Short integers (the 64-bit ones among them are kept exact) are never refused.
    const bool shortInteger = n < 300 && token.find_first_of(".eE") == std::string::npos;
    const double d = toDouble(token.c_str());
    if (!shortInteger && std::isfinite(d)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      const auto len = static_cast<std::size_t>(r.ptr - buf);
      if (r.ec == std::errc() && len <= n) {
        out.replace(i, len, buf, len);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + len),
                  out.begin() + static_cast<std::ptrdiff_t>(i + n), ' ');
      }
    }
    i += n;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

bool Value::isNull() const {
  return v_ && v_->IsNull();
}
bool Value::isTrue() const {
  return v_ && v_->IsTrue();
}
bool Value::isFalse() const {
  return v_ && v_->IsFalse();
}
bool Value::isBool() const {
  return v_ && v_->IsBool();
}
bool Value::isNumber() const {
  return v_ && v_->IsNumber();
}
bool Value::isString() const {
  return v_ && v_->IsString();
}
bool Value::isArray() const {
  return v_ && v_->IsArray();
}
bool Value::isObject() const {
  return v_ && v_->IsObject();
}

std::size_t Value::size() const {
  if (!v_) return 0;
  if (v_->IsArray()) return v_->Size();
  if (v_->IsObject()) return v_->MemberCount();
  return 0;
}

Value Value::operator[](std::string_view key) const {
  if (!v_ || !v_->IsObject()) return Value();
  for (auto it = v_->MemberBegin(); it != v_->MemberEnd(); ++it) {
    const rapidjson::Value& name = it->name;
    if (name.GetStringLength() == key.size() &&
        (key.empty() || std::memcmp(name.GetString(), key.data(), key.size()) == 0)) {
      return Value(&it->value);
    }
  }
  return Value();
}

Value Value::element(std::size_t i) const {
  if (!v_ || !v_->IsArray() || i >= v_->Size()) return Value();
  return Value(&(*v_)[static_cast<rapidjson::SizeType>(i)]);
}

Member Value::member(std::size_t i) const {
  if (!v_ || !v_->IsObject() || i >= v_->MemberCount()) return Member{};
  auto it = v_->MemberBegin() + static_cast<std::ptrdiff_t>(i);
  return Member{std::string_view(it->name.GetString(), it->name.GetStringLength()),
                Value(&it->value)};
}

double Value::number(double fallback) const {
  if (!v_ || !v_->IsNumber()) return fallback;
  double d = v_->GetDouble();
  return std::isfinite(d) ? d : fallback;
}

std::string Value::string(std::string_view fallback) const {
  if (!v_ || !v_->IsString()) return std::string(fallback);
  return std::string(v_->GetString(), v_->GetStringLength());
}

std::string_view Value::stringView() const {
  if (!v_ || !v_->IsString()) return {};
  return std::string_view(v_->GetString(), v_->GetStringLength());
}

// ---------------------------------------------------------------------------------------------
// Document

namespace {

// Parses text into doc with the strict flags and the number-converting handler.
rapidjson::ParseResult parseInto(rapidjson::Document& doc, std::string_view text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  // The plain UTF-8 stream: no byte-order mark is skipped, so a BOM is a syntax error.
  NumberConvertingHandler handler(doc, stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed;
  auto generate = [&](rapidjson::Document&) {
    parsed = reader.Parse<kParseFlags>(stream, handler);
    return !parsed.IsError();
  };
  doc.Populate(generate);
  if (parsed.Code() == rapidjson::kParseErrorTermination &&
      handler.tooBigAt() != std::string_view::npos) {
    parsed.Set(rapidjson::kParseErrorNumberTooBig, handler.tooBigAt());
  }
  if (parsed.Code() == rapidjson::kParseErrorTermination &&
      handler.loneSurrogateAt() != std::string_view::npos) {
    parsed.Set(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, handler.loneSurrogateAt());
  }
  return parsed;
}

// True when the number that starts at `at` has a finite value, though it was refused as too big.
bool finiteNumberAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const std::size_t n = numberLength(text, at);
  return n > 0 && std::isfinite(toDouble(std::string(text.substr(at, n)).c_str()));
}

}  // namespace

Document::Document(std::string_view text) {
  auto doc = std::make_unique<rapidjson::Document>();
  rapidjson::ParseResult parsed = parseInto(*doc, text);
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig &&
      finiteNumberAt(text, parsed.Offset())) {
    // Once more with such numbers shortened; the document keeps copies of its strings, so the
    // shortened text may go when the parse is done.
    const std::string shortened = withShortNumbers(text);
    doc = std::make_unique<rapidjson::Document>();
    parsed = parseInto(*doc, shortened);
  }

  // The reader takes a zero byte for the end of input, so "1\0junk" would pass: a zero byte
  // anywhere fails, unless the reader found an earlier error.
  const void* zero = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size());
  const std::size_t zeroAt =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text.data())
           : std::string_view::npos;

  if (parsed.IsError() && parsed.Offset() < zeroAt) {
    const char* message = rapidjson::GetParseError_En(parsed.Code());
    error_ = (message && *message) ? message : "invalid JSON";
    error_ += " at " + std::to_string(parsed.Offset());
    return;
  }
  if (zero) {
    error_ = "Unexpected zero byte. at " + std::to_string(zeroAt);
    return;
  }
  doc_ = std::move(doc);
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Value Document::root() const {
  if (!doc_) return Value();
  return Value(static_cast<const rapidjson::Value*>(doc_.get()));
}

// ---------------------------------------------------------------------------------------------
// Writing

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for this one byte
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

namespace {

// The first precision p whose correctly rounded "%.*e" text reads back to x, written into buf.
// No text with fewer digits than the shortest round-trip form can read back, so the search
// starts there; the correctly rounded text of that length may still miss where the gap below x
// is half the gap above (powers of two, such as 2^-24), and then longer texts are tried.
std::to_chars_result searchDigits(char* buf, std::size_t size, double x, int shortestDigits) {
  int precision = shortestDigits > 0 ? shortestDigits - 1 : 0;
  for (;; ++precision) {
    auto r = std::to_chars(buf, buf + size, x, std::chars_format::scientific, precision);
    if (precision >= 16) return r;
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back == x) return r;
  }
}

}  // namespace

std::string formatNumber(double x) {
  if (!std::isfinite(x)) return "null";
  if (x == 0) return "0";
  if (std::fabs(x) < kTwoPow53 && x == std::floor(x)) {
    return std::to_string(static_cast<std::int64_t>(x));
  }

  // The shortest round-trip digits are the digit search's answer wherever the round-trip
  // interval around x is symmetric: the correctly rounded text with that many digits is then
  // at least as close to x as the shortest one, so it reads back too, and both are the closest
  // such text. Only a zero fraction (x a power of two) makes the interval lopsided.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if ((bits & ((std::uint64_t{1} << 52) - 1)) == 0) {
    int digits = 0;
    for (const char* p = buf; p < r.ptr && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') ++digits;
    }
    r = searchDigits(buf, sizeof buf, x, digits);
  }

  // Split into sign, digits D and exponent E.
  const char* p = buf;
  const char* end = r.ptr;
  char out[48];
  std::size_t len = 0;
  if (*p == '-') {
    out[len++] = '-';
    ++p;
  }
  char d[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d[n++] = *p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, exponent);
  }

  auto put = [&](const char* s, int count) {
    std::memcpy(out + len, s, static_cast<std::size_t>(count));
    len += static_cast<std::size_t>(count);
  };
  auto zeros = [&](int count) {
    std::memset(out + len, '0', static_cast<std::size_t>(count));
    len += static_cast<std::size_t>(count);
  };
  if (exponent < -6 || exponent > 20) {
    out[len++] = d[0];
    if (n > 1) {
      out[len++] = '.';
      put(d + 1, n - 1);
    }
    out[len++] = 'e';
    out[len++] = exponent > 0 ? '+' : '-';
    auto e = std::to_chars(out + len, out + sizeof out, exponent > 0 ? exponent : -exponent);
    len = static_cast<std::size_t>(e.ptr - out);
  } else if (exponent >= n - 1) {
    put(d, n);
    zeros(exponent - n + 1);
  } else if (exponent < 0) {
    put("0.", 2);
    zeros(-exponent - 1);
    put(d, n);
  } else {
    put(d, exponent + 1);
    out[len++] = '.';
    put(d + exponent + 1, n - exponent - 1);
  }
  return std::string(out, len);
}

void Writer::commaStep() {
  if (needComma) out += ',';
  needComma = true;
}

void Writer::key(std::string_view k) {
  commaStep();
  appendEscaped(out, k);
  out += ':';
  needComma = false;
}

void Writer::value(double x) {
  commaStep();
  out += formatNumber(x);
}

void Writer::value(std::string_view s) {
  commaStep();
  appendEscaped(out, s);
}

void Writer::value(bool b) {
  commaStep();
  out += b ? "true" : "false";
}

void Writer::integer(std::int64_t x) {
  commaStep();
  out += std::to_string(x);
}

void Writer::unsignedInteger(std::uint64_t x) {
  commaStep();
  out += std::to_string(x);
}

void Writer::null() {
  commaStep();
  out += "null";
}

void Writer::beginObject() {
  commaStep();
  out += '{';
  needComma = false;
}

void Writer::endObject() {
  out += '}';
  needComma = true;
}

void Writer::beginArray() {
  commaStep();
  out += '[';
  needComma = false;
}

void Writer::endArray() {
  out += ']';
  needComma = true;
}

std::string Writer::take() {
  std::string text = std::move(out);
  out.clear();
  needComma = false;
  return text;
}

}  // namespace tarnel::audio::json
