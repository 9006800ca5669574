/*
 * Sleeps on a given clock from a blocking thread by running `sleep_for` on a private io_context.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/sleep_blocking.hpp"

namespace mrvn::rt {

void sleep_blocking(const ClockPtr& clock, Duration d, std::source_location where) {
  given_clock(clock, where);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, sleep_for(clock, d), boost::asio::detached);
  // Returns once the sleep ends, since it is this context's only work.
  io.run();
}

}  // namespace mrvn::rt
