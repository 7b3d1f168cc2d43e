// Child processes of the benchmark: the proxies under test and the
// destination. Output goes to files; every child dies with the harness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class Child {
 public:
  // Starts `argv[0]` (a path) with `argv`; stdout and stderr go to
  // `log_prefix`.out and .err. Empty pid() when it could not start.
  Child(std::vector<std::string> argv, const std::string& log_prefix);
  ~Child();  // SIGTERM, then SIGKILL after a short grace
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  bool Running();
  // How it ended, once Running() has seen it end.
  std::string ExitText() const;
  std::string Out() const;
  std::string Err() const;
  // Waits until stdout contains `text`, or the child ends, at most `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  void Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string name_, out_path_, err_path_;
};

// utime + stime of a process, in seconds; nullopt once it is gone.
std::optional<double> CpuSeconds(pid_t pid);
// Resident set size of a process, in KiB.
std::optional<uint64_t> RssKiB(pid_t pid);
// Open descriptors of a process (entries of /proc/<pid>/fd); nullopt once
// it is gone.
std::optional<int> OpenFdCount(pid_t pid);
// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort(bool udp = false);
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool CanConnect(uint16_t port);
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit);
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace bench
