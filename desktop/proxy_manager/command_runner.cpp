#include "proxy_manager/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zarvik {

std::string OsErrorText(int errnum) {
  return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

// The caller must destroy attr with posix_spawnattr_destroy.
void InitCleanSignals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and default set stored above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<CommandOutput> SystemCommandRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(OsErrorText(EINVAL));
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of the program; the dup2 copies at 1 and 2 stay open across
  // exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(OsErrorText(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(OsErrorText(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  InitCleanSignals(attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the source.
  if (rc != 0) return Fail(OsErrorText(rc));
  // While the parent held a write end, read would never report end of file.
  out_w.Close();
  err_w.Close();

  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  bool timed_out = false;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips a negative descriptor, so a closed output no longer takes part.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_r : err_r).Close();
      }
    }
  }
  // Must precede waitpid, which would otherwise wait for the hanging tool.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandOutput result;
  result.status = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  result.out = Utf8Lossy(out);
  result.err = Utf8Lossy(err);
  if (timed_out) {
    result.err += fmt::format("{}: no answer within {} ms, killed", argv[0], limit_.count());
  }
  return result;
}

}  // namespace zarvik
