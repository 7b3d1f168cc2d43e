/*
 * Parses a JSON text and copies the keys it knows into a DNSResponse. DecodeDNSResponse walks the
 * document's keys, FieldFor turns a key into an index, and a switch on that index picks the
 * setter; DecodeAnswer works the same way on one element of the answer list. The setters check the
 * JSON type before they write, and the first mismatch ends the decoding, so the caller gets either
 * a complete response or an error. No state is kept between calls.
 */
#include "doh/dns_response.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace torva::doh {

namespace {

using Json = nlohmann::ordered_json;

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Index of the field a key names: the exact name first, else any name equal
// but for case.
template <std::size_t N>
std::optional<std::size_t> FieldFor(const std::array<std::string_view, N>& names,
                                    std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFold(names[i], key)) return i;
  }
  return std::nullopt;
}

const char* Kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  return Error::Format("json: cannot decode {} into field {} of type {}", Kind(v), field, type);
}

// Each setter leaves the field alone for null.
Result<void> SetInt(const Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return Ok();
  // The parser stores non-negative integers as unsigned and negative ones as signed, so parsed
  // negative numbers are taken here and the rest by the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return Ok();
  }
  // Values up to 9223372036854775807 fit; a larger one, or a float such as 0.5, falls through to
  // the type error.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return Ok();
  }
  return TypeError(v, field, "int");
}

Result<void> SetBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return Ok();
}

Result<void> SetString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return Ok();
}

// A name's position is its case number in DecodeAnswer's switch, so the two must change together.
constexpr std::array<std::string_view, 4> kAnswerFields = {"name", "type", "TTL", "data"};

Result<void> DecodeAnswer(const Json& v, DNSAnswer& a) {
  // A null element is accepted and leaves its entry with the default values.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(v, "DNSResponse.Answer", "DNSAnswer");
  // ordered_json keeps document order, so when both "TTL" and "ttl" occur, the later non-null one
  // wins.
  for (const auto& [key, val] : v.items()) {
    auto f = FieldFor(kAnswerFields, key);
    if (!f) continue;
    Result<void> r;
    switch (*f) {
      case 0:
        r = SetString(val, "DNSAnswer.name", a.name);
        break;
      case 1:
        r = SetInt(val, "DNSAnswer.type", a.type);
        break;
      case 2:
        r = SetInt(val, "DNSAnswer.TTL", a.TTL);
        break;
      default:
        r = SetString(val, "DNSAnswer.data", a.data);
        break;
    }
    if (!r) return r;
  }
  return Ok();
}

// Positions 0 to 5 are the case numbers in DecodeDNSResponse; "Answer", at 6, is handled by its
// default branch.
constexpr std::array<std::string_view, 7> kFields = {"Status", "TC", "RD",    "RA",
                                                     "AD",     "CD", "Answer"};

}  // namespace

Result<DNSResponse> DecodeDNSResponse(std::string_view body) {
  Json doc;
  try {
    // Empty text, malformed JSON and text after the document all throw here.
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return Error::Format("invalid DoH response: {}", e.what());
  }
  DNSResponse resp;
  // A body of just null counts as a response with its fields at their defaults.
  if (doc.is_null()) return resp;
  if (!doc.is_object()) return TypeError(doc, "DNSResponse", "DNSResponse");
  for (const auto& [key, val] : doc.items()) {
    auto f = FieldFor(kFields, key);
    if (!f) continue;
    Result<void> r;
    switch (*f) {
      case 0:
        r = SetInt(val, "DNSResponse.Status", resp.Status);
        break;
      case 1:
        r = SetBool(val, "DNSResponse.TC", resp.TC);
        break;
      case 2:
        r = SetBool(val, "DNSResponse.RD", resp.RD);
        break;
      case 3:
        r = SetBool(val, "DNSResponse.RA", resp.RA);
        break;
      case 4:
        r = SetBool(val, "DNSResponse.AD", resp.AD);
        break;
      case 5:
        r = SetBool(val, "DNSResponse.CD", resp.CD);
        break;
      default:
        if (val.is_null()) break;
        if (!val.is_array()) {
          r = TypeError(val, "DNSResponse.Answer", "[]DNSAnswer");
          break;
        }
        // A second key that folds to "Answer" replaces the earlier list instead of adding to it.
        resp.Answer.clear();
        resp.Answer.resize(val.size());
        // Stops at the first element that fails; r then carries that error out of the switch.
        for (std::size_t i = 0; i < val.size() && r; ++i) r = DecodeAnswer(val[i], resp.Answer[i]);
        break;
    }
    if (!r) return r.error();
  }
  return resp;
}

}  // namespace torva::doh
