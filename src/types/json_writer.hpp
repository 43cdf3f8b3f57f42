// A small compact JSON writer: appends to a std::string, no whitespace, keys in
// the order the caller writes them. Strings must be UTF-8; they are escaped per
// RFC 8259 (quote, backslash and control characters; everything else is kept).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::json {

// Appends `s` as a JSON string literal (with the quotes) to `out`.
void append_string(std::string& out, std::string_view s);

// Appends the shortest text that reads back as the same float; non-finite as null.
// Whole numbers keep a ".0" (1.0f is "1.0"); exponents have a sign and no
// leading zeros ("1e+20", "2.5e-9").
void append_float(std::string& out, float v);
void append_double(std::string& out, double v);

class Writer {
public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Writes the key of the next member; the value follows with one of the calls below.
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(float v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Appends already-serialised JSON text as one value, unchanged.
  Writer& raw(std::string_view json);

private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace ostrel::json
