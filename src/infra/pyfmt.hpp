#pragma once
// Values printed the way the program's log lines and texts have always shown
// them: "True"/"False", "None", one-decimal floats, lists like ['stream_1'],
// and rounding that takes halves to the even neighbour.
//
//   log->info("[overload] live={} spans={}", pyfmt::py_bool(live), pyfmt::py_list(ids));
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh::pyfmt {

// "True" or "False".
const char* py_bool(bool value);

// Fixed notation with one decimal: 2.25 -> "2.2", 2.35 -> "2.4" (the exact
// binary value is rounded, halves to even), -0.04 -> "-0.0"; "nan", "inf", "-inf".
std::string fmt_float1(double value);

// Shortest text that reads back to the same double, always with a decimal
// point or an exponent: 1.0 -> "1.0", 12.7 -> "12.7", 1e16 -> "1e+16", 1e-05 -> "1e-05".
std::string float_repr(double value);

// Rounding halves to even, to a whole number: 0.5 -> 0, 1.5 -> 2, 2.5 -> 2.
// NaN and infinities have no whole value: they throw std::domain_error, as do
// values outside the range of int64.
int64_t py_round(double value);

// Rounding to `ndigits` (0 or more) decimals on the exact value of the double,
// halves to even: py_round(2.675, 2) == 2.67 (2.675 is stored just below),
// py_round(0.125, 2) == 0.12. NaN and infinities come back unchanged.
double py_round(double value, int ndigits);

// A text quoted the way a list or dict prints it: 'abc', "it's".
std::string py_repr(std::string_view text);

// ['stream_1', 'stream_2']; [] when empty.
std::string py_list(const std::vector<std::string>& items);

// A value as str() prints it: strings bare, None, True/False, 3, 12.7,
// lists and dicts with quoted strings ({'a': [1, 'b']}).
std::string py_str(const nlohmann::ordered_json& value);

// A JSON document in the one-line form of the outgoing JSON bodies: ", "
// between members and items, ": " after keys, every character outside ASCII
// as a lower-case \uXXXX escape (surrogate pairs above U+FFFF), floats in
// their shortest form with a decimal point (1.0), NaN and Infinity as the bare
// tokens. {"v": 1, "user": "Zo\u00e9", "ids": ["1", "2"]}. Invalid UTF-8 throws.
std::string json_dumps(const nlohmann::ordered_json& value);

// Type name of a value: "NoneType", "bool", "int", "float", "str", "list", "dict".
const char* py_type_name(const nlohmann::ordered_json& value);

}  // namespace qh::pyfmt
