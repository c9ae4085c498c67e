/*
 * Prints C++ and JSON values in Python's notation and rounds numbers with halves going to even.
 * Two recursive walks over a JSON value do most of the work: render() gives the str() form with
 * quoted nested strings, and append_json() gives a JSON document limited to ASCII. Both send
 * finite floats through float_repr(), so 1.0 keeps its decimal point in either form. No function
 * keeps state between calls.
 */
#include "infra/pyfmt.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qh::pyfmt {

const char* py_bool(bool value) { return value ? "True" : "False"; }

namespace {

// "nan", "inf" and "-inf" whatever the sign bit of a NaN.
const char* non_finite_text(double value) {
  // NaN is tested first because it compares false with 0 and would otherwise come out as "-inf".
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string fmt_float1(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // fmt rounds the exact binary value, an exact tie going to the even digit.
  return fmt::format("{:.1f}", value);
}

std::string float_repr(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // fmt's default form is the shortest round-trip text, fixed for exponents
  // from -4 to 15 and scientific outside: only the ".0" of whole values is missing.
  std::string text = fmt::format("{}", value);
  // Looking for 'e' as well keeps "1e+16" as it is, while "12" becomes "12.0".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

int64_t py_round(double value) {
  if (!std::isfinite(value)) throw std::domain_error("cannot round a NaN or infinite value to an integer");
  const double rounded = std::nearbyint(value);  // default rounding mode: halves to even
  // The upper bound is exclusive: 2^63 is a double but one more than the largest int64_t, and
  // casting it would be undefined behaviour.
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
    throw std::domain_error("rounded value out of range");
  }
  return static_cast<int64_t>(rounded);
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || ndigits > 340) return value;
  // A negative ndigits counts as 0, so 1234.0 with -2 stays 1234.0 and is not rounded to hundreds.
  if (ndigits < 0) ndigits = 0;
  // printf rounds the exact binary value correctly (ties to even); reading the
  // text back gives the nearest double, as the decimal rounding is meant to.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  // With at most 340 decimals, text that overflows the buffer has at least 58 digits before the
  // point. A double that large is already whole, so returning it unchanged is exact.
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return value;
  return std::strtod(buf, nullptr);
}

// Double quotes are used only when the text has a single quote and no double one. With both
// present, single quotes enclose it and the inner ones are escaped: it's "x" gives 'it\'s "x"'.
std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the < 0x20 test
    // below. As unsigned values they are copied through unescaped.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(std::string_view(items[i]));
  }
  out += ']';
  return out;
}

namespace {

// quote_strings matters for the outermost value only, since the recursive calls pass true: the
// string a prints bare, but a list holding it prints ['a'].
std::string render(const nlohmann::ordered_json& value, bool quote_strings) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
      return "None";
    case T::boolean:
      return py_bool(value.get<bool>());
    case T::number_integer:
      return std::to_string(value.get<int64_t>());
    // Unsigned values have their own case because those above the int64_t maximum would turn
    // negative if read as int64_t.
    case T::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case T::number_float:
      return float_repr(value.get<double>());
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      return quote_strings ? py_repr(std::string_view(s)) : s;
    }
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += render(item, true);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(std::string_view(key));
        out += ": ";
        out += render(item, true);
      }
      return out + "}";
    }
    default:
      return "<binary>";
  }
}

}  // namespace

std::string py_str(const nlohmann::ordered_json& value) { return render(value, false); }

namespace {

// Appends to one shared string through the whole recursion instead of joining a temporary for each
// level.
void append_json(std::string& out, const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::object:
    case T::array: {
      const bool is_object = value.is_object();
      out += is_object ? '{' : '[';
      bool first = true;
      // For an array, items() yields the index as the key, so the key is written for objects only.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        if (is_object) {
          out += nlohmann::ordered_json(key).dump(-1, ' ', true);
          out += ": ";
        }
        append_json(out, item);
      }
      out += is_object ? '}' : ']';
      return;
    }
    case T::string:
      out += value.dump(-1, ' ', true);
      return;
    case T::number_float: {
      const double d = value.get<double>();
      // Non-finite numbers are written by hand because dump() would print them as null.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += float_repr(d);
      }
      return;
    }
    case T::binary:
      throw std::invalid_argument("a binary value has no JSON form");
    // Null, booleans and integers, whose dump() text already has the wanted form.
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string json_dumps(const nlohmann::ordered_json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

const char* py_type_name(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
      return "NoneType";
    case T::boolean:
      return "bool";
    case T::number_integer:
    case T::number_unsigned:
      return "int";
    case T::number_float:
      return "float";
    case T::string:
      return "str";
    case T::array:
      return "list";
    case T::object:
      return "dict";
    default:
      return "bytes";
  }
}

}  // namespace qh::pyfmt
