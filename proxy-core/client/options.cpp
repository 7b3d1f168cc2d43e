/*
 * Turns the argument list into an Options value and leaves printing and exiting to the caller. A
 * bad option or a help request fills exit_code and output and returns at once; otherwise exit_code
 * stays empty and the program may go on.
 */
#include "client/options.hpp"

#include <fmt/format.h>

namespace torva::client {

namespace {

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -config string\n    \t配置文件路径\n", program);
}

Options Failure(const std::string& program, const std::string& message) {
  Options o;
  o.exit_code = 2;
  o.output = message + "\n" + Usage(program);
  return o;
}

}  // namespace

// `args` must not include the program name: as a first argument without a dash it would end the
// parsing at once.
Options ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the options; the rest
    // are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=' only, so "-config=a=b" gives the value "a=b". "-config=" counts as
    // an empty value and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return Failure(program, "flag needs an argument: -config");
        // Takes the next argument whatever it looks like, even with a leading dash, and steps over
        // it. If the option is repeated, the last value wins.
        value = args[++i];
      }
      opts.config_path = *value;
      continue;
    }
    if (name == "h" || name == "help") {
      opts.exit_code = 0;
      opts.output = Usage(program);
      return opts;
    }
    return Failure(program, "flag provided but not defined: -" + name);
  }
  return opts;
}

}  // namespace torva::client
