// The tunnel's XOR scrambler. It hides the handshake response and the target
// information from casual inspection only; it is not encryption in any
// cryptographic sense (the key travels in the clear in the handshake).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace torva::crypto {

inline constexpr std::size_t kMinKeySize = 16;

class Cipher {
 public:
  // The same key at position 0: how every message is scrambled, since each
  // message starts again at index 0.
  Cipher Clone() const { return Cipher(key_); }

  // out[i] = in[i] ^ key[(pos+i) % len] ^ ((pos+i) % 256); the position then
  // moves on by the input's length. Both directions are the same operation.
  std::vector<std::uint8_t> Encrypt(std::span<const std::uint8_t> in);
  std::vector<std::uint8_t> Decrypt(std::span<const std::uint8_t> in) { return Encrypt(in); }

  const std::vector<std::uint8_t>& key() const { return key_; }

 private:
  friend Result<Cipher> NewCipher(std::span<const std::uint8_t> key);
  explicit Cipher(std::vector<std::uint8_t> key) : key_(std::move(key)) {}

  std::vector<std::uint8_t> key_;
  std::int64_t pos_ = 0;
};

// A key shorter than 16 bytes is padded with zero bytes to 16. An empty key
// is refused: there is no built-in key to fall back on.
Result<Cipher> NewCipher(std::span<const std::uint8_t> key);

}  // namespace torva::crypto
