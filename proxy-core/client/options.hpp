// The command line: one option, -config, in the usual single-dash style
// (-config x, -config=x, --config x); -h prints the usage.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace torva::client {

struct Options {
  std::string config_path;
  // Set when the program must end at once with this code after printing
  // `output` to standard error (usage, or an option error and the usage).
  std::optional<int> exit_code;
  std::string output;
};

Options ParseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace torva::client
