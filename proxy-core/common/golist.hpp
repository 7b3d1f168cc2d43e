// A list printed the way the log lines show lists: "[a b c]".
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace torva {

template <class Range>
std::string ListText(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace torva
