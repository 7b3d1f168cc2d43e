// Running a system tool by absolute path with separate arguments (never
// through a shell), no standard input, both outputs collected.
#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "lib/utf8.hpp"

namespace zarvik {

struct CommandOutput {
  int status = 0;   // exit status; -1 when a signal or the time limit ended it
  std::string out;  // standard output, UTF-8 (invalid sequences replaced)
  std::string err;  // standard error, likewise
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program's absolute path. A failure means the program
  // could not be started; its text is the system's error description.
  virtual Result<CommandOutput> Run(const std::vector<std::string>& argv) = 0;
};

// The real thing, for POSIX systems. A tool that hangs is killed after
// `limit` and reported with status -1.
class SystemCommandRunner : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::chrono::milliseconds limit = std::chrono::seconds(30))
      : limit_(limit) {}
  Result<CommandOutput> Run(const std::vector<std::string>& argv) override;

 private:
  std::chrono::milliseconds limit_;
};


// "No such file or directory (os error 2)": how a system error is described.
std::string OsErrorText(int errnum);

// Initialises `attr` so the child starts with no signal blocked and SIGINT,
// SIGTERM and SIGPIPE at their defaults, whatever mask and dispositions the
// app runs with (it blocks SIGINT/SIGTERM for its own signal thread).
void InitCleanSignals(posix_spawnattr_t& attr);

}  // namespace zarvik
