#include "vpn_manager/platform.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "proxy_manager/command_runner.hpp"

extern char** environ;

namespace zarvik {

// ---------------------------------------------------------------- child --

Result<ChildProcess> ChildProcess::Spawn(const std::string& program,
                                         const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens take place in the child, on descriptors 1 and 2; the parent's own output is
  // untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The core must stop on Ctrl-C and SIGTERM like any program.
  posix_spawnattr_t attr;
  InitCleanSignals(attr);

  // The array only borrows the strings of program and args, which outlive the call, and must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Takes program as a path, with no PATH search, and returns the error number itself, so rc is
  // used and not errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(OsErrorText(rc));
  return ChildProcess(pid);
}

// The source is left with pid -1 and reaped set, so its Running, Kill and Wait return at once.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

// The child held before is simply forgotten: it is neither killed nor waited for.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, true);
  return *this;
}

bool ChildProcess::Running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // ECHILD means there is nothing left to collect under this id. After any other error reaped_
  // stays false, so the next call asks again.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return false;
}

Result<void> ChildProcess::Kill() {
  if (reaped_ || pid_ <= 0) return {};
  // The killed child keeps its id as a zombie until Running or Wait collects it, so the id cannot
  // be reused in between.
  if (::kill(pid_, SIGKILL) != 0) return Fail(OsErrorText(errno));
  return {};
}

void ChildProcess::Wait() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  // A signal handler may interrupt the wait, which is then resumed; any other error ends it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// -------------------------------------------------------- process list --

namespace {

bool ReadSmall(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads to the end of the stream, since files in /proc report a size of 0.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// Processes may end during the walk. One whose directory or comm cannot be read any more is
// skipped; an unreadable stat or exe only leaves those fields at their defaults.
std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return list;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes: "1234" passes, "self" does not.
    if (*e->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    const std::string base = fmt::format("/proc/{}", pid);
    ProcessInfo p;
    p.pid = static_cast<pid_t>(pid);
    struct stat st;
    if (::stat(base.c_str(), &st) != 0) continue;  // gone already
    p.uid = st.st_uid;
    std::string comm, stat_text;
    if (!ReadSmall(base + "/comm", comm)) continue;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    p.name = comm;
    // "pid (comm) S ppid ...": the name may hold blanks and parentheses.
    if (ReadSmall(base + "/stat", stat_text)) {
      // The last parenthesis ends the name. In "42 (a) b) S 7" it is the one before S: the state
      // is two characters on, the parent id 7 four characters on.
      auto close = stat_text.rfind(')');
      if (close != std::string::npos && close + 2 < stat_text.size()) {
        p.zombie = stat_text[close + 2] == 'Z';
        p.ppid = static_cast<pid_t>(std::strtol(stat_text.c_str() + close + 4, nullptr, 10));
      }
    }
    char exe[PATH_MAX];
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    // readlink adds no terminator, so the length it returned is used.
    if (n > 0) p.exe.assign(exe, static_cast<std::size_t>(n));
    list.push_back(std::move(p));
  }
  ::closedir(dir);
  return list;
}

Result<void> KillProcess(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) return Fail(OsErrorText(errno));
  return {};
}

// ------------------------------------------------------------ temp file --

Result<std::string> PrivateTempDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const uid_t user = ::getuid();
  const std::string dir = (tmp / fmt::format("zarvik-{}", user)).string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OsErrorText(errno));
  // Whatever was there already must be our own plain folder, never a link
  // another user planted.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(OsErrorText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != user)
    return Fail(fmt::format("{} is not a folder of this user", dir));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(OsErrorText(errno));
  return dir;
}

namespace {

// The arguments a process was started with; empty when unreadable.
std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw;
  if (!ReadSmall(fmt::format("/proc/{}/cmdline", pid), raw)) return {};
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    args.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

}  // namespace

int RemoveStaleConfigFiles() {
  auto dir = PrivateTempDir();
  if (!dir) return 0;
  std::set<std::string> in_use;
  const uid_t user = ::getuid();
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.uid != user || p.zombie) continue;
    for (const std::string& arg : CommandLine(p.pid)) in_use.insert(arg);
  }
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string path = entry.path().string();
    if (in_use.count(path) != 0) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<TempFile> TempFile::Create() {
  auto dir = PrivateTempDir();
  if (!dir) return Fail(dir.error());
  std::string pattern = *dir + "/config-XXXXXXXX";
  // mkostemp creates with O_EXCL and mode 0600; close-on-exec keeps the file
  // out of the core and of every other program we start.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  return TempFile(fd, pattern);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string may keep its text; cleared, it cannot make the other handle delete the
  // file.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Without this check a self-move would delete the handle's own file in Release.
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { Release(); }

// Leaves the handle empty, so a second call does nothing.
void TempFile::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> TempFile::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: if 60 of 100 bytes went out, the next round sends the
    // other 40 from offset 60. After an error, what was already written stays in the file.
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErrorText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// --------------------------------------------------------------- misc --

bool IsPortInUse(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When the probe cannot be made, the port counts as in use.
  if (fd < 0) return true;
  int one = 1;
  // Address reuse keeps connections lingering in TIME_WAIT from making a free port look busy.
  bool busy = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  busy = busy || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
         ::listen(fd, 128) != 0;
  ::close(fd);
  // Holds only for this moment: the probe socket is closed, and another program may take the port
  // next.
  return busy;
}

std::string NewUuidV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // OpenSSL's generator does not fail on a working system; if it ever
    // does, the kernel's is the next best source.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, so the third group starts with
  // 4, and 0xFF in byte 8 becomes 0xBF, so the fourth starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

std::string ExecutableDir() {
  std::error_code ec;
  // The link names the running binary itself, whatever the working directory or argv[0].
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace zarvik
