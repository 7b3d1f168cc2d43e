// One message the page posts over the command channel, read the way the host
// and the commands read it: the message, every command's arguments, and for
// vpn_connect the configuration text the core is started with. Nothing may
// crash, and what goes back to the page must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonrpc_client/params.hpp"
#include "lib/command.hpp"
#include "lib/invoke_message.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace {

using zarvik::Result;

void Check(const Result<std::string>& text) {
  auto parsed = nlohmann::json::parse(zarvik::ReplyEnvelopeText(text), nullptr, false);
  if (!parsed.is_object()) __builtin_trap();
}

template <class T>
void Required(const zarvik::Args& args, const std::string& key) {
  auto value = args.Required<T>(key);
  if (!value) Check(zarvik::Fail(value.error()));
}

void Optional(const zarvik::Args& args, const std::string& key) {
  auto value = args.Optional<std::string>(key);
  if (!value) Check(zarvik::Fail(value.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<zarvik::InvokeRequest> request = zarvik::ParseInvokeMessage(text);
  if (!request) {
    Check(zarvik::Fail(request.error()));
    return 0;
  }
  const zarvik::Args args(request->command, request->args ? &*request->args : nullptr);
  Required<std::string>(args, "name");
  Required<std::string>(args, "url");
  Required<zarvik::LoginParams>(args, "params");
  Required<zarvik::RegisterParams>(args, "params");
  Required<zarvik::EmailVerifyParams>(args, "params");
  Required<zarvik::CheckVersionParams>(args, "params");
  for (const char* key : {"area", "jwtToken", "token", "category"}) Optional(args, key);

  auto params = args.Required<zarvik::VpnConnectParams>("params");
  if (!params) {
    Check(zarvik::Fail(params.error()));
    return 0;
  }
  auto config = zarvik::MakeVpnConfig(*params, 5080);
  if (!config) {
    Check(zarvik::Fail(config.error()));
    return 0;
  }
  auto written = zarvik::VpnManager::generate_torva_config(*config);
  if (!written) {
    Check(zarvik::Fail(written.error()));
    return 0;
  }
  // The core reads this file: it must be one JSON object whose server
  // address is the host and port the page gave.
  auto doc = nlohmann::json::parse(*written, nullptr, false);
  if (!doc.is_object() || !doc["client"]["server_addr"].is_string()) __builtin_trap();
  if (doc["client"]["server_addr"].get<std::string>() != config->domain + ":" + config->port) __builtin_trap();
  return 0;
}
