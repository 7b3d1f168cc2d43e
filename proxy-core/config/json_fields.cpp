/*
 * Walks a JSON object once and hands each member to the setter of its matching field. Setters
 * write through references taken when they were made, so their targets must outlive them. A setter
 * reports a wrong type by returning text, and the walk keeps the first such report while it goes
 * on with the remaining members.
 */
#include "config/json_fields.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace torva::config {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative char values, which bytes of non-ASCII
    // keys can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const Field* FindField(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  // Folded matches are tried only after the exact pass has gone through the whole list.
  for (const auto& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::optional<std::string> DecodeFields(const Json& value, const std::vector<Field>& fields,
                                        std::string_view where) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    return fmt::format("json: cannot unmarshal {} into {}", KindName(value), where);
  }
  std::optional<std::string> first;
  // Document order, so a later key for the same field wins.
  for (const auto& [key, v] : value.items()) {
    const Field* f = FindField(fields, key);
    // Null is filtered out here, so setters see only non-null values.
    if (!f || v.is_null()) continue;
    // The setter runs before first is tested, so later fields are still applied after a mismatch.
    if (auto mismatch = f->set(v); mismatch && !first) {
      first = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", *mismatch,
                          where, f->key, f->type);
    }
  }
  return first;
}

FieldSetter SetString(std::string& out) {
  return [&out](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::string(KindName(v));
    out = v.get<std::string>();
    return std::nullopt;
  };
}

FieldSetter SetBool(bool& out) {
  return [&out](const Json& v) -> std::optional<std::string> {
    if (!v.is_boolean()) return std::string(KindName(v));
    out = v.get<bool>();
    return std::nullopt;
  };
}

FieldSetter SetInt64(std::int64_t& out) {
  return [&out](const Json& v) -> std::optional<std::string> {
    // The parser stores non-negative integers as unsigned, so this branch takes the negative ones.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return std::nullopt;
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Values above the int64 maximum are refused rather than wrapped to negative.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
      }
      return fmt::format("number {}", u);
    }
    if (v.is_number_float()) return fmt::format("number {}", v.dump());
    return std::string(KindName(v));
  };
}

FieldSetter SetRaw(std::string& out) {
  return [&out](const Json& v) -> std::optional<std::string> {
    // dump writes compact text, so spacing from the file is not kept.
    out = v.dump();
    return std::nullopt;
  };
}

}  // namespace torva::config
