/*
 * Turns a posted message into a command with its arguments, and a result into reply text;
 * malformed input comes back as a failure value.
 */
#include "lib/invoke_message.hpp"

#include "lib/utf8.hpp"

namespace zarvik {

Result<InvokeRequest> ParseInvokeMessage(std::string_view json_text) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so meets
  // the refusal below.
  nlohmann::json body = nlohmann::json::parse(json_text, nullptr, false);
  if (!body.is_object()) return Fail(kMalformedInvokeText);
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) return Fail(kMalformedInvokeText);
  bool bytes = false;
  if (auto b = body.find("bytes"); b != body.end() && !b->is_null()) {
    if (!b->is_boolean()) return Fail(kMalformedInvokeText);
    bytes = b->get<bool>();
  }
  InvokeRequest request;
  request.command = cmd->get<std::string>();
  if (!bytes) {
    auto args = body.find("args");
    // An explicit null is kept: {"cmd":"greet","args":null} yields a JSON null, neither an empty
    // object nor nullopt.
    request.args = args != body.end() ? std::move(*args) : nlohmann::json::object();
  }
  return request;
}

std::string ReplyEnvelopeText(const Result<std::string>& result) {
  nlohmann::json reply = result ? nlohmann::json{{"ok", Utf8Lossy(result.value())}}
                                : nlohmann::json{{"error", Utf8Lossy(result.error())}};
  // The texts are valid UTF-8 now; replace is the belt to those braces.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarvik
