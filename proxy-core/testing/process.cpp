#include "testing/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace torva::testing {

std::string BinPath(const std::string& name) { return std::string(TORVA_BIN_DIR) + "/" + name; }

// A file that does not exist yet reads as an empty string, as when the child has not opened its
// output so far.
static std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Every folder a test process made, removed when that process exits (not
// when a forked child that never exec'd does).
class TempDirs {
 public:
  void Add(std::string path) {
    std::lock_guard lk(mu_);
    paths_.push_back(std::move(path));
  }
  ~TempDirs() {
    if (getpid() != owner_) return;
    for (const auto& p : paths_) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  const pid_t owner_ = getpid();
};

TempDirs& MadeDirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the X characters in place, so templ holds the real path afterwards. An
  // empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/torva-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  MadeDirs().Add(templ);
  return templ;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  dir_ = MakeTempDir();
  const std::string& dir = dir_;
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and static destructors copied from the parent. A failed chdir
    // and a failed execv both show up as exit code 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // Changes go on top of the inherited environment, and only in the child; an empty value
    // removes the variable.
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // Until it is reaped, the pid still belongs to our child, so the kill cannot hit a stranger.
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Process::Running() {
  if (done_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  // waitpid gives 0 while the child runs and its pid once; after that the pid may be reused, so
  // done_ stops further calls.
  if (r == pid_) done_ = true;
  return !done_;
}

void Process::Signal(int sig) {
  if (!done_) kill(pid_, sig);
}

RunResult Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more, so a program that ended during the last sleep keeps its own status. A killed
  // one reports signal 9 and exit code -1.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    done_ = true;
  }
  RunResult r;
  if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
  r.out = Out();
  r.err = Err();
  return r;
}

std::string Process::Out() const { return ReadAll(out_path_); }
std::string Process::Err() const { return ReadAll(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Out().find(text) != std::string::npos) return true;
    // The program may have printed the text between the read above and its end, so the file is
    // read again.
    if (!Running()) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd,
              std::chrono::milliseconds limit) {
  Process p(program, args, env, cwd);
  return p.Wait(limit);
}

int FreeTcpPort() {
  auto loopback = [](int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  // Below the kernel's range for automatic ports: a port handed out from
  // that range and closed again may be given at once to a connection that a
  // test running alongside makes, before this one listens on it.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 10000;
  static std::mutex mu;
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(std::random_device{}()));
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 200 && low > kFirst; ++attempt) {
    const int port = kFirst + static_cast<int>(rng() % static_cast<unsigned>(low - kFirst));
    bool free = true;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(port);
      free = free && fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) close(fd);
    }
    if (free) return port;
  }
  // No room below the range: one the kernel picks.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace torva::testing
