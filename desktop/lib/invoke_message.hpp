// The page's side of the command channel as bytes: the message the bridge
// script posts for one invoke, and the reply envelope sent back. Both are
// outside input or go to it, so neither may throw.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace zarvik {

struct InvokeRequest {
  std::string command;
  // The arguments object, or nullopt for a raw bytes payload.
  std::optional<nlohmann::json> args;
};

// The refusal of a message that is not {"cmd": text, "args"?: value,
// "bytes"?: boolean}.
inline constexpr const char* kMalformedInvokeText = "invoke refused: malformed message";

// Reads one posted message (its JSON text). A missing "args" is an empty
// object; "bytes": true marks a raw bytes payload.
Result<InvokeRequest> ParseInvokeMessage(std::string_view json_text);

// {"ok": text} or {"error": text}; invalid UTF-8 in the text is replaced, so
// this never fails.
std::string ReplyEnvelopeText(const Result<std::string>& result);

}  // namespace zarvik
