// Strict reading of JSON values into records.
//
// The backend and the web interface hand us JSON; a record takes from it
// exactly the keys it names (case-sensitive), skips the rest, and accepts
// nothing loosely: a text needs a string, a flag needs true or false, an
// integer must be a JSON integer within its width. A record may also come as
// an array of its field values in declaration order. Mismatches are described
// in serde's well-known wording ("missing field `id`", "invalid type: integer
// `5`, expected a string"), the same texts the desktop side's other readers
// give.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace zarvik::json_record {

using Json = nlohmann::json;

// How a mismatch names the value it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string Unexpected(const Json& value);
// "invalid type: <found>, expected <expected>".
std::string InvalidType(const Json& value, std::string_view expected);

// Value readers. Each leaves `out` alone on failure.
Result<void> ReadValue(const Json& value, std::string& out);
Result<void> ReadValue(const Json& value, bool& out);
Result<void> ReadValue(const Json& value, std::int32_t& out);
Result<void> ReadValue(const Json& value, std::int64_t& out);
Result<void> ReadValue(const Json& value, double& out);
// Any JSON value, taken as it stands.
Result<void> ReadValue(const Json& value, Json& out);

// Records are read by a ReadRecord(const Json&, T&) found next to the record.
template <class T>
requires requires(const Json& v, T& t) {
  { ReadRecord(v, t) } -> std::same_as<Result<void>>;
}
Result<void> ReadValue(const Json& value, T& out);
template <class T>
Result<void> ReadValue(const Json& value, std::optional<T>& out);
template <class T>
Result<void> ReadValue(const Json& value, std::vector<T>& out);

template <class T>
requires requires(const Json& v, T& t) {
  { ReadRecord(v, t) } -> std::same_as<Result<void>>;
}
Result<void> ReadValue(const Json& value, T& out) { return ReadRecord(value, out); }

template <class T>
Result<void> ReadValue(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = ReadValue(value, inner); !r) return r;
  out = std::move(inner);
  return {};
}

template <class T>
Result<void> ReadValue(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return Fail(InvalidType(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto r = ReadValue(element, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Reads one value into a fresh T.
template <class T>
Result<T> Read(const Json& value) {
  T out{};
  if (auto r = ReadValue(value, out); !r) return Fail(r.error());
  return out;
}

// Reads one record, field by field in declaration order:
//
//   Record rec(value, "NodeInfoResponse", 8);
//   rec.Required("group_id", out.group_id);
//   ...
//   rec.Defaulted("tags", out.tags);
//   return rec.Finish();
//
// Required: the key must be there. Optional: absent or null means none.
// Defaulted: absent (or left off the end of the array form) keeps the value
// `out` already holds, but null is an error like any other wrong type.
class Record {
 public:
  Record(const Json& value, std::string_view name, std::size_t field_count);

  template <class T>
  Record& Required(std::string_view key, T& out) {
    if (const Json* v = Next(key, Presence::kRequired)) Note(key, ReadValue(*v, out));
    return *this;
  }
  template <class T>
  Record& Optional(std::string_view key, std::optional<T>& out) {
    if (const Json* v = Next(key, Presence::kOptional)) Note(key, ReadValue(*v, out));
    return *this;
  }
  template <class T>
  Record& Defaulted(std::string_view key, T& out) {
    if (const Json* v = Next(key, Presence::kDefaulted)) Note(key, ReadValue(*v, out));
    return *this;
  }

  // The first mismatch, or success.
  Result<void> Finish();

 private:
  enum class Presence { kRequired, kOptional, kDefaulted };
  // The value for the next field, or null when there is nothing to read
  // (absent, or an earlier failure already decided the record).
  const Json* Next(std::string_view key, Presence presence);
  void Note(std::string_view key, const Result<void>& r);

  const Json& value_;
  std::string name_;
  std::size_t field_count_;
  std::size_t index_ = 0;  // declaration index of the next field
  bool is_object_;
  bool is_array_;
  // Object form: the wrong-typed field with the smallest key wins (the order
  // a sorted map is walked in), else the first missing field.
  std::optional<std::string> type_error_key_;
  std::string type_error_;
  std::string missing_error_;
  // Array form: the first failure ends the record.
  std::string array_error_;
};

}  // namespace zarvik::json_record
