// Decoding a JSON object into a record field by field, with the rules the
// configuration file has always been read with: a key matches its field
// exactly or, failing that, regardless of ASCII letter case; unknown keys
// are ignored; null leaves a field as it is; a value of the wrong type
// leaves its field unchanged, the other fields still apply, and the first
// such mismatch is reported.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torva::config {

using Json = nlohmann::ordered_json;

// Sets the field from a non-null value; returns a mismatch description
// ("string", "number", ...) on a wrong type, nothing on success.
using FieldSetter = std::function<std::optional<std::string>(const Json& value)>;

struct Field {
  std::string_view key;
  std::string_view type;  // shown in mismatch messages: "string", "int64", ...
  FieldSetter set;
};

// Decodes `value` (an object, or null which changes nothing) into the fields.
// `where` names the record in mismatch messages. Returns the first mismatch.
std::optional<std::string> DecodeFields(const Json& value, const std::vector<Field>& fields,
                                        std::string_view where);

// Setters for the field kinds the configuration uses.
FieldSetter SetString(std::string& out);
FieldSetter SetBool(bool& out);
FieldSetter SetInt64(std::int64_t& out);
// Keeps the value's JSON text as it is (for settings decoded later).
FieldSetter SetRaw(std::string& out);

// The JSON kind of a value as mismatch messages name it.
std::string_view KindName(const Json& value);

}  // namespace torva::config
