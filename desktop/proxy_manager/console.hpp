// Where the tunnel side's progress and failure lines go: standard output and
// standard error in the app, string streams in tests. One line is written
// whole, so lines from concurrent commands never interleave.
#pragma once

#include <iostream>
#include <mutex>
#include <ostream>
#include <string_view>

namespace zarvik {

class Console {
 public:
  Console(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

  // The process's standard streams.
  static Console& Standard();

  void Out(std::string_view line) { Write(*out_, line); }
  void Err(std::string_view line) { Write(*err_, line); }

 private:
  void Write(std::ostream& s, std::string_view line) {
    std::lock_guard lock(mu_);
    s << line << '\n';
    s.flush();
  }

  std::mutex mu_;
  std::ostream* out_;
  std::ostream* err_;
};

inline Console& Console::Standard() {
  static Console* console = new Console(std::cout, std::cerr);
  return *console;
}

}  // namespace zarvik
