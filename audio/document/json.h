// The engine's JSON layer: a strict reader (`Document` with read-only `Value` handles into its
// tree) and a compact writer (`Writer`, `appendEscaped`, `formatNumber`). Used on the control
// side only (server thread); a Document, its Values and a Writer belong to one thread at a time.
#pragma once

#include <rapidjson/fwd.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace tarnel::audio::json {

class Value;

// One member of an object: its key bytes and its value, both valid while the Document lives.
struct Member;

// Handle to one value of a parsed tree, or the absent value (a member that is not there, an
// element out of range, the root of a failed parse). Absent is not the JSON literal null.
// Copied freely; valid only while the Document it came from lives.
class Value {
 public:
  Value() = default;
  explicit Value(const rapidjson::Value* v) : v_(v) {}

  bool isAbsent() const { return v_ == nullptr; }
  bool isNull() const;
  bool isTrue() const;  // only the literal true
  bool isFalse() const;
  bool isBool() const;
  bool isNumber() const;
  bool isString() const;
  bool isArray() const;
  bool isObject() const;

  // Element count of an array or member count of an object; 0 for anything else.
  std::size_t size() const;

  // The first member, in document order, whose key has exactly these bytes; absent when this is
  // not an object or has no such member. Linear search.
  Value operator[](std::string_view key) const;

  // The element at position i of an array; absent when not an array or out of range.
  Value element(std::size_t i) const;
  // The member at position i of an object; key empty and value absent when out of range.
  Member member(std::size_t i) const;

  // A number's value as a double; the fallback when absent, not a number or not finite.
  double number(double fallback) const;
  // A copy of a string's bytes (embedded zero bytes included); else a copy of the fallback.
  std::string string(std::string_view fallback) const;
  // A string's bytes without copying; empty when not a string.
  std::string_view stringView() const;

  const rapidjson::Value* raw() const { return v_; }

  class ElementRange;
  class MemberRange;
  // Range-for over the elements of an array (empty when not an array).
  ElementRange elements() const;
  // Range-for over the members of an object in document order (empty when not an object).
  MemberRange members() const;

 private:
  const rapidjson::Value* v_ = nullptr;
};

struct Member {
  std::string_view key;
  Value value;
};

// Index-based iteration shared by both ranges.
template <typename Item, Item (Value::*At)(std::size_t) const>
class IndexRange {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(Value v, std::size_t i) : v_(v), i_(i) {}
    Item operator*() const { return (v_.*At)(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    Value v_;
    std::size_t i_ = 0;
  };

  IndexRange(Value v, std::size_t n) : v_(v), n_(n) {}
  iterator begin() const { return iterator(v_, 0); }
  iterator end() const { return iterator(v_, n_); }
  std::size_t size() const { return n_; }

 private:
  Value v_;
  std::size_t n_;
};

class Value::ElementRange : public IndexRange<Value, &Value::element> {
 public:
  using IndexRange::IndexRange;
};
class Value::MemberRange : public IndexRange<Member, &Value::member> {
 public:
  using IndexRange::IndexRange;
};

inline Value::ElementRange Value::elements() const {
  return ElementRange(*this, isArray() ? size() : 0);
}
inline Value::MemberRange Value::members() const {
  return MemberRange(*this, isObject() ? size() : 0);
}

// One parsed JSON text (RFC 8259, strict: no comments, trailing commas, NaN/Infinity literals,
// invalid UTF-8, zero bytes or trailing text). Owns the tree; never throws on bad input.
class Document {
 public:
  explicit Document(std::string_view text);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bool ok() const { return doc_ != nullptr; }
  // The top value; absent when parsing failed.
  Value root() const;
  // Empty after success; else the reader's message, " at " and the byte offset of the error.
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<rapidjson::Document> doc_;
  std::string error_;
};

// Appends text as a JSON string literal. Quote, backslash and bytes below 0x20 are escaped; valid
// UTF-8 passes unchanged; each byte of an invalid UTF-8 sequence becomes U+FFFD, so the output is
// always valid JSON.
void appendEscaped(std::string& out, std::string_view text);

// The JSON text of a number: "null" for non-finite values, plain integers below 2^53, otherwise
// the shortest "%.*e" precision that reads back exactly, laid out like ECMAScript's
// Number::toString.
std::string formatNumber(double x);

// Builds compact JSON text front to back. It does not check nesting.
struct Writer {
  std::string out;
  bool needComma = false;

  void key(std::string_view k);
  void value(double x);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b);
  // Integers are written as their exact decimal text (the same text as formatNumber below 2^53;
  // exact above it, as request ids need).
  template <std::integral T>
  requires(!std::same_as<T, bool>) void value(T x) {
    if constexpr (std::is_signed_v<T>) {
      integer(static_cast<std::int64_t>(x));
    } else {
      unsignedInteger(static_cast<std::uint64_t>(x));
    }
  }
  void null();
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();

  // Hands over the text written so far and leaves the writer new.
  std::string take();

 private:
  void commaStep();
  void integer(std::int64_t x);
  void unsignedInteger(std::uint64_t x);
};

}  // namespace tarnel::audio::json
