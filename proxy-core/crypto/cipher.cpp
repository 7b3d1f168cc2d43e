/*
 * Copies the key into a cipher, then XORs input with the key and a running position that carries
 * over between calls on one object.
 */
#include "crypto/cipher.hpp"

namespace torva::crypto {

Result<Cipher> NewCipher(std::span<const std::uint8_t> key) {
  if (key.empty()) return Error("密钥不能为空");
  std::vector<std::uint8_t> k(key.begin(), key.end());
  if (k.size() < kMinKeySize) k.resize(kMinKeySize, 0);
  return Cipher(std::move(k));
}

std::vector<std::uint8_t> Cipher::Encrypt(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(in.size());
  const std::size_t n = key_.size();
  // Unsigned, so the remainder and mask below work on a non-negative index.
  auto pos = static_cast<std::uint64_t>(pos_);
  for (std::size_t i = 0; i < in.size(); ++i, ++pos) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ key_[pos % n] ^ (pos & 0xff));
  }
  pos_ = static_cast<std::int64_t>(pos);
  return out;
}

}  // namespace torva::crypto
