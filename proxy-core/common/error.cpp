/*
 * Finds an error's code by walking from the outermost error down its causes, so timeout and end of
 * stream are still recognised after wrapping.
 */
#include "common/error.hpp"

#include <boost/asio/error.hpp>

namespace torva {

Error Error::Eof() { return Error("EOF", boost::asio::error::eof); }

Error Error::Timeout() { return Error("i/o timeout", boost::asio::error::timed_out); }

ErrorCode Error::code() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::IsTimeout() const {
  auto c = code();
  // The portable condition also matches timeouts from other error categories.
  return c == boost::asio::error::timed_out || c == boost::system::errc::timed_out;
}

bool Error::IsEof() const { return code() == boost::asio::error::eof; }

}  // namespace torva
