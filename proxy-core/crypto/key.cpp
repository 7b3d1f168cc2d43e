/*
 * Fills byte vectors from OpenSSL's random generator and converts bytes to Base64 text and back,
 * with no state shared between the functions.
 */
#include "crypto/key.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace torva::crypto {

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // A request for zero bytes skips the generator and yields an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(std::string(buf));
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  // Each started group of 3 bytes becomes 4 characters: 16 bytes give 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: 长度不是 4 的倍数");
  std::vector<std::uint8_t> out(3 * (text.size() / 4));
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("base64: 含有非法字符");
  // EVP_DecodeBlock keeps the bytes that the padding stands for.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "Zg==" decodes to n = 3 with pad = 2, which leaves the single byte "f".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace torva::crypto
