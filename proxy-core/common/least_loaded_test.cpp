#include "common/least_loaded.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace torva {
namespace {

TEST(LeastLoaded, StaysUnlessAnotherRunsFewer) {
  struct Case {
    std::vector<std::size_t> loads;
    std::size_t self, start, want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, 0, 2},  // an idle machine: no hand-over
      {{1, 1, 1, 1}, 2, 3, 2},  // even: no hand-over
      {{1, 0, 3, 0}, 2, 0, 1},  // the first of the least from `start`
      {{1, 0, 3, 0}, 2, 2, 3},  // ... which moves on
      {{0, 2, 3, 1}, 2, 1, 0},  // the least, wherever it is
      {{5, 4, 4}, 0, 1, 1},     // fewer by one is enough
      {{7}, 0, 5, 0},           // a single loop
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeastLoaded(c.loads.size(), c.self, c.start,
                          [&](std::size_t i) { return c.loads[i]; }),
              c.want)
        << "self " << c.self << " start " << c.start;
  }
}

}  // namespace
}  // namespace torva
