// Small helpers the end-to-end tests share: files, hashes, local ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace torva::testing {

// A file that cannot be opened gives an empty string, the same result as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // md is an array, so sizeof md is the digest length; padding to two digits turns byte 0x0a into
  // "0a" and keeps the result at 64 characters.
  return fmt::format("{:02x}", fmt::join(md, md + sizeof md, ""));
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // This opens a real connection and then closes it, so the probed server may see and count a
  // client that sends nothing.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The steady clock keeps wall-clock changes from altering the wait. A zero limit returns false
  // without probing.
  while (std::chrono::steady_clock::now() < end) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace torva::testing
