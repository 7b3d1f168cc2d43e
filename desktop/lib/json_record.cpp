/*
 * Reads JSON values into typed outputs and settles which mismatch of a record is reported. Record
 * takes the fields one by one: Next picks the value by key or, in the array form, by position, the
 * matching ReadValue decodes it, and Note keeps its failure. Errors do not stop the calls; Finish
 * picks the one to report, so it must come after the last field.
 */
#include "lib/json_record.hpp"

#include <fmt/format.h>

#include <limits>

namespace zarvik::json_record {

namespace {

std::string Dump(const Json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string InvalidValue(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", Unexpected(value), expected);
}

template <class Int>
Result<void> ReadInteger(const Json& value, Int& out, std::string_view expected) {
  // Unsigned values come first because is_number_integer is true for them too, and reading 2^63 or
  // more as int64_t would wrap to a negative number that could pass the range check.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // For i32, 3000000000 exceeds 2147483647 and fails as an invalid value, not an invalid type.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Fail(InvalidValue(value, expected));
    out = static_cast<Int>(u);
    return {};
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
      return Fail(InvalidValue(value, expected));
    out = static_cast<Int>(i);
    return {};
  }
  return Fail(InvalidType(value, expected));
}

}  // namespace

std::string Unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", Dump(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", Dump(value));
    case Json::value_t::string:
      return fmt::format("string {}", Dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

std::string InvalidType(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", Unexpected(value), expected);
}

Result<void> ReadValue(const Json& value, std::string& out) {
  if (!value.is_string()) return Fail(InvalidType(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Result<void> ReadValue(const Json& value, bool& out) {
  if (!value.is_boolean()) return Fail(InvalidType(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Result<void> ReadValue(const Json& value, std::int32_t& out) {
  return ReadInteger(value, out, "i32");
}

Result<void> ReadValue(const Json& value, std::int64_t& out) {
  return ReadInteger(value, out, "i64");
}

Result<void> ReadValue(const Json& value, double& out) {
  // Integers pass as well: 5 is read as 5.0.
  if (!value.is_number()) return Fail(InvalidType(value, "f64"));
  out = value.get<double>();
  return {};
}

Result<void> ReadValue(const Json& value, Json& out) {
  out = value;
  return {};
}

Record::Record(const Json& value, std::string_view name, std::size_t field_count)
    : value_(value),
      name_(name),
      field_count_(field_count),
      is_object_(value.is_object()),
      is_array_(value.is_array()) {}

const Json* Record::Next(std::string_view key, Presence presence) {
  // Counts absent fields too, since the array form matches fields by this position.
  const std::size_t index = index_++;
  if (is_object_) {
    auto it = value_.find(key);
    if (it != value_.end()) return &*it;
    if (presence == Presence::kRequired && missing_error_.empty())
      missing_error_ = fmt::format("missing field `{}`", key);
    return nullptr;
  }
  if (!is_array_ || !array_error_.empty()) return nullptr;
  if (index < value_.size()) return &value_[index];
  // With 8 fields and 6 elements, the seventh field has index 6 and fails here unless it is
  // Defaulted; even an Optional one needs its place in the array.
  if (presence != Presence::kDefaulted)
    array_error_ = fmt::format("invalid length {}, expected struct {} with {} elements",
                               value_.size(), name_, field_count_);
  return nullptr;
}

void Record::Note(std::string_view key, const Result<void>& r) {
  if (r) return;
  if (is_array_) {
    if (array_error_.empty()) array_error_ = r.error();
    return;
  }
  // If port fails first and host later, host is the smaller key and replaces it.
  if (!type_error_key_ || key < *type_error_key_) {
    type_error_key_ = std::string(key);
    type_error_ = r.error();
  }
}

Result<void> Record::Finish() {
  if (is_object_) {
    // A wrong type outranks a missing field, whichever was met first.
    if (type_error_key_) return Fail(type_error_);
    if (!missing_error_.empty()) return Fail(missing_error_);
    return {};
  }
  if (is_array_) {
    if (!array_error_.empty()) return Fail(array_error_);
    if (value_.size() > field_count_)
      return Fail(
          fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    return {};
  }
  // Next gave no value for such input, so this is where a plain number or null fails.
  return Fail(InvalidType(value_, fmt::format("struct {}", name_)));
}

}  // namespace zarvik::json_record
