// Test helper: run a real program, feed it nothing, collect what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace torva::testing {

struct RunResult {
  int exit_code = -1;  // -1 when the program was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Path of a program built into the build's bin folder.
std::string BinPath(const std::string& name);

// A program running in the background; stdout and stderr go to files that
// Out()/Err() read back. The destructor kills what is still running.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the end, at most `limit`; kills the program on time-out.
  RunResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Out() const;
  std::string Err() const;
  // Waits until stdout contains `text`, at most `limit`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  std::string dir_, out_path_, err_path_;
};

// Runs a program to its end (killed after `limit`).
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh empty directory under the system's temporary directory, removed
// with its contents when this process exits.
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);

// A port on 127.0.0.1 that was free for TCP and UDP a moment ago, below the
// range the kernel gives connections their ports from.
int FreeTcpPort();

}  // namespace torva::testing
