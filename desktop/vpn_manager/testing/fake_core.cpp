// Stand-in proxy core. Started as `fake_core -config FILE`, it writes what
// it saw to FILE.seen: its arguments, whether its standard output and error
// are the null device, and the configuration text. A token containing
// "exit-at-once" makes it end with status 1 right away (as the real core does
// when it cannot start); otherwise it waits until it is killed.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

bool IsNull(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-config") return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream config;
  config << in.rdbuf();
  {
    std::ofstream seen(std::string(argv[2]) + ".seen", std::ios::binary);
    seen << "args=" << argv[1] << " " << argv[2] << "\n"
         << "stdout_null=" << IsNull(1) << "\n"
         << "stderr_null=" << IsNull(2) << "\n"
         << "---\n"
         << config.str();
  }
  if (config.str().find("exit-at-once") != std::string::npos) return 1;
  for (;;) pause();
}
