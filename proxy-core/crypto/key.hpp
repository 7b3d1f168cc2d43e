// Connection keys: drawn from the system's secure random source per tunnel
// and sent as standard Base64 (with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace torva::crypto {

inline constexpr std::size_t kConnectionKeySize = 16;

// `n` bytes from the OpenSSL CSPRNG.
Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);

std::string Base64Encode(std::span<const std::uint8_t> data);
// Standard alphabet with padding; anything else is an error.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace torva::crypto
