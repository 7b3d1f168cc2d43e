/*
 * Decodes text arguments through the strict JSON reader and words the failures of Args, whose
 * templates pass the text of BytesPayload or MissingKey to Invalid as the cause.
 */
#include "lib/command.hpp"

#include <fmt/format.h>

#include "lib/json_record.hpp"

namespace zarvik {

Result<std::string> Decoder<std::string>::Decode(const nlohmann::json& value) {
  return json_record::Read<std::string>(value);
}

namespace args_text {

std::string Invalid(const std::string& command, const std::string& key, const std::string& cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Wrapped by Invalid, so the final text names command and key twice.
std::string MissingKey(const std::string& command, const std::string& key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string BytesPayload(const std::string& command, const std::string& key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

}  // namespace args_text
}  // namespace zarvik
