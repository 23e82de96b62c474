// Typed reading of a command's arguments from its JSON payload, with the framework's
// invalid-argument error naming the command and the key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/app.h"

namespace fw {

// Reads one JSON value into T or says why it cannot.
template <typename T>
struct ArgReader;

namespace detail {
Result<const Json*> arg_value(const Invoke& call, const std::string& key, bool optional);
std::string type_name(const Json& value);
}  // namespace detail

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail("invalid type: " + detail::type_name(v) + ", expected a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail("invalid type: " + detail::type_name(v) + ", expected a boolean");
    return v.get<bool>();
  }
};

template <>
struct ArgReader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail("invalid type: " + detail::type_name(v) + ", expected f64");
    return v.get<double>();
  }
};

// Whole numbers: the value must be an integer JSON number inside the type's range.
Result<std::uint64_t> read_u64(const Json& v);
Result<std::int64_t> read_i64_in(const Json& v, std::int64_t min, std::int64_t max, const char* type);

template <>
struct ArgReader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v) { return read_u64(v); }
};
template <>
struct ArgReader<std::int32_t> {
  static Result<std::int32_t> read(const Json& v) {
    auto r = read_i64_in(v, INT32_MIN, INT32_MAX, "i32");
    if (!r) return fail(r.error());
    return static_cast<std::int32_t>(*r);
  }
};
template <>
struct ArgReader<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v) {
    auto r = read_i64_in(v, 0, UINT32_MAX, "u32");
    if (!r) return fail(r.error());
    return static_cast<std::uint32_t>(*r);
  }
};

// Reads the argument `key` of the call; the error is the framework's invalid-argument text.
template <typename T, typename Reader = ArgReader<T>>
Result<T> arg(const Invoke& call, const std::string& key) {
  auto value = detail::arg_value(call, key, false);
  if (!value) return fail(value.error());
  auto read = Reader::read(**value);
  if (!read) return fail(invalid_args(call.command, key, read.error()));
  return std::move(*read);
}

// An optional boolean: null and a missing key are false.
Result<bool> arg_optional_bool(const Invoke& call, const std::string& key);

}  // namespace fw
