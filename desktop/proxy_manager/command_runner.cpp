/*
 * Starts a program with posix_spawn, gathers its two outputs through pipes and returns them with
 * its exit status. Run sets up the pipes and child attributes, spawns, polls both read ends until
 * they close or the time limit passes, then reaps the child and cleans the outputs with Utf8Lossy.
 * System errors before the child runs become failures worded by OsErrorText; a timeout is still a
 * result, with status -1.
 */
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

std::string Utf8Lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they stay at length 0, as do stray
    // continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte rules out overlong forms after E0 and surrogates after ED.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete one becomes one U+FFFD.
    std::size_t k = 1;
    // E4 B8 at the end of input stops with k at 2 and gives one U+FFFD; in ED A0 80 the A0 is
    // above 9F, so k stays 1 and each byte gives its own.
    while (k < len && i + k < n) {
      unsigned char b = byte(i + k);
      bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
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
