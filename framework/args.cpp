// Argument readers of the command channel.
#include "framework/args.h"

namespace fw {

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command) {
  return std::string(command) + " not allowed: the command is not on the capability list";
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

namespace detail {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<const Json*> arg_value(const Invoke& call, const std::string& key, bool optional) {
  static const Json null_value;
  if (call.is_raw()) return fail(invalid_args(call.command, key, "command arguments are raw bytes, not a JSON object"));
  const Json& body = std::get<Json>(call.payload);
  if (!body.is_object()) return fail(invalid_args(call.command, key, "command arguments must be a JSON object"));
  auto it = body.find(key);
  if (it == body.end()) {
    if (optional) return &null_value;
    return fail(invalid_args(call.command, key, "command " + call.command + " missing required key " + key));
  }
  return &*it;
}

}  // namespace detail

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return fail("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return fail("invalid type: " + detail::type_name(v) + ", expected u64");
}

Result<std::int64_t> read_i64_in(const Json& v, std::int64_t min, std::int64_t max, const char* type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
    return fail("invalid value: integer `" + v.dump() + "`, expected " + type);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) return n;
    return fail("invalid value: integer `" + v.dump() + "`, expected " + type);
  }
  return fail("invalid type: " + detail::type_name(v) + ", expected " + type);
}

Result<bool> arg_optional_bool(const Invoke& call, const std::string& key) {
  auto value = detail::arg_value(call, key, true);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) return false;
  auto read = ArgReader<bool>::read(**value);
  if (!read) return fail(invalid_args(call.command, key, read.error()));
  return *read;
}

}  // namespace fw
