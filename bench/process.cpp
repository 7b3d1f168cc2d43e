#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

using namespace std::chrono_literals;

Child::Child(std::vector<std::string> argv, const std::string& log_prefix)
    : out_path_(log_prefix + ".out"), err_path_(log_prefix + ".err") {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is kept.
  name_ = argv.empty() ? "" : argv[0].substr(argv[0].rfind('/') + 1);
  std::vector<char*> args;
  // The pointers refer into `argv` and are prepared before the fork, because allocating in the
  // child is not async-signal-safe.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child must not outlive
    // the harness, however the harness ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a harness that died before prctl took effect; no death signal would follow.
    if (getppid() != parent) _exit(127);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
}

Child::~Child() { Stop(); }

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

std::string Child::ExitText() const {
  if (!reaped_) return "still running";
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "exit status " + std::to_string(WEXITSTATUS(status_));
}

void Child::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  // Up to 100 waits of 10 ms, about one second for the child to exit by itself.
  for (int i = 0; i < 100 && Running(); ++i) std::this_thread::sleep_for(10ms);
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

std::string Child::Out() const { return ReadFile(out_path_); }
std::string Child::Err() const { return ReadFile(err_path_); }

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Out().find(text) != std::string::npos) return true;
    // Reads once more, as the text may have been written between the last look and the exit.
    if (!Running()) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {
// Fields after the command name in /proc/<pid>/stat (which may hold blanks).
std::vector<std::string> StatFields(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself contain `)`, so the last one counts.
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}
}  // namespace

std::optional<double> CpuSeconds(pid_t pid) {
  auto f = StatFields(pid);
  // Field 3 is the state; utime and stime are fields 14 and 15.
  if (f.size() < 13) return std::nullopt;
  // The list starts at field 3, so field n is f[n - 3]: 14 and 15 are f[11] and f[12]. 250 + 50
  // ticks at 100 per second make 3 s.
  double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<uint64_t> RssKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of the label; strtoull passes over blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<int> OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
  if (ec) return std::nullopt;
  int n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

// Binding to port 0 lets the kernel choose; getsockname tells which. Returns 0 on failure.
uint16_t FreePort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string MakeTempDir() {
  std::string tmpl = "/tmp/zarvik-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return "/tmp";
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Copies until end of file because /proc files report size 0; an unreadable path gives an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace bench
