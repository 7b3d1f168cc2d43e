// Helpers of the tunnel tests: ports, files, stray cores, bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/process.hpp"
#include "vpn_manager/platform.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace zarvik::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::uint16_t FreePort() { return static_cast<std::uint16_t>(torva::testing::FreeTcpPort()); }

// A listening socket on 127.0.0.1:port, or -1.
inline int ListenOn(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string TempDir() { return torva::testing::MakeTempDir(); }

// The entries of the temporary directory (each test process has its own,
// see the environment below), the fake core's notes left out.
// The configuration files live in a folder of their own there, which is
// listed as "<folder>/<name>" and not as an entry by itself.
inline std::set<std::string> TempEntries() {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  const std::string own = fmt::format("zarvik-{}", ::getuid());
  for (const auto& e : fs::recursive_directory_iterator(fs::temp_directory_path())) {
    std::string name = fs::relative(e.path(), fs::temp_directory_path()).string();
    if (name.size() > 5 && name.ends_with(".seen")) continue;
    if (name == own) continue;
    names.insert(name);
  }
  return names;
}

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline bool HaveTorvaClient() {
  return std::filesystem::exists(torva::testing::BinPath("torva-client"));
}

// Options for a manager under test: the given core, short pauses, and a
// sweep that only looks at this test process's own children.
inline VpnManagerOptions TestManagerOptions(const std::string& executable) {
  VpnManagerOptions o;
  if (!executable.empty()) o.executable = executable;
  o.start_check = std::chrono::milliseconds(500);
  o.sweep_pause = std::chrono::milliseconds(20);
  o.sweep_children_only = true;
  return o;
}

// Kills this process's children whose name starts with `prefix`.
inline void KillChildrenNamed(const std::string& prefix) {
  for (const auto& p : ListProcesses())
    if (p.ppid == ::getpid() && p.name.rfind(prefix, 0) == 0 && !p.zombie) ::kill(p.pid, SIGKILL);
}

// A stray proxy core, a child of this test process: the real torva-client
// (kCore) or a program merely called torva-client (kImpostor, a link to
// sleep).
class Stray {
 public:
  enum Kind { kCore, kImpostor };
  explicit Stray(Kind kind = kCore, std::uint16_t socks_port = 0) {
    dir_ = TempDir();
    if (kind == kImpostor) {
      std::filesystem::create_symlink("/bin/sleep", dir_ + "/torva-client");
      proc_ = std::make_unique<torva::testing::Process>(dir_ + "/torva-client",
                                                        std::vector<std::string>{"30"});
      return;
    }
    if (socks_port == 0) socks_port = FreePort();
    torva::testing::WriteFile(
        dir_ + "/config.json",
        fmt::format(R"({{"log_level": "error", "client": {{"socks5_port": {},
            "server_addr": "127.0.0.1:9", "token": "stray"}}}})",
                    socks_port));
    proc_ = std::make_unique<torva::testing::Process>(
        torva::testing::BinPath("torva-client"),
        std::vector<std::string>{"-config", dir_ + "/config.json"});
  }
  pid_t pid() const { return proc_->pid(); }
  bool Running() { return proc_->Running(); }

 private:
  std::string dir_;
  std::unique_ptr<torva::testing::Process> proc_;
};

// Gives every test process a temporary directory of its own, so that "no
// file left behind" is checked against our files only.
class OwnTempDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvik-vpn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      ::setenv("TMPDIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

}  // namespace zarvik::testing
