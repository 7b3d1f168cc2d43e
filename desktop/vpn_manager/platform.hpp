// The system services the proxy-core control needs: a child process, the
// process list, a private temporary file, a port probe and UUIDs. POSIX; the
// process list reads /proc (Linux) and is empty elsewhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace zarvik {

// A started child. Dropping the handle releases it without killing it.
class ChildProcess {
 public:
  // Starts `program` with `args`: standard input inherited, standard output
  // and standard error on the null device, a clean signal mask. A failure
  // is the system's error description.
  static Result<ChildProcess> Spawn(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }
  // Asks without waiting; an ended child is reaped here. False also when
  // the query fails.
  bool Running();
  // SIGKILL. Once the child has been reaped its id may belong to someone
  // else, so an ended child is left alone (and that is no failure).
  Result<void> Kill();
  // Until the child has ended; its status is collected and dropped.
  void Wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string name;  // the kernel's short name (comm)
  std::string exe;   // path of the executable; empty when it cannot be read
  bool zombie = false;
};

// A fresh list of the machine's processes; empty when it cannot be read.
std::vector<ProcessInfo> ListProcesses();

// kill(2) with SIGKILL.
Result<void> KillProcess(pid_t pid);

// The folder of our own for the core's configuration files:
// "zarvik-<uid>" in the temporary directory, mode 0700, owned by this user
// (created when missing; one that is not ours is refused). The files hold
// the user's token, so no other user may even list them.
Result<std::string> PrivateTempDir();

// Deletes the files left in PrivateTempDir by earlier runs that ended
// without cleaning up (a crash, SIGKILL), except those a running process of
// this user was started with (a core of another instance still reads its
// file). How many were deleted.
int RemoveStaleConfigFiles();

// A file in PrivateTempDir under a unique random name, created exclusively,
// readable and writable by its owner only; closed and deleted when the
// handle is dropped.
class TempFile {
 public:
  static Result<TempFile> Create();  // failure: the system's error description
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Writes all of `text` with write(2), so it is in the file on return.
  Result<void> Write(const std::string& text);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Release();
  int fd_ = -1;
  std::string path_;
};

// Binds and listens on 127.0.0.1:port with address reuse, then closes: true
// when any step fails.
bool IsPortInUse(std::uint16_t port);

// A random (version 4) UUID: 36 lowercase characters, 8-4-4-4-12.
std::string NewUuidV4();

// The directory of this process's executable, empty when unknown.
std::string ExecutableDir();

}  // namespace zarvik
