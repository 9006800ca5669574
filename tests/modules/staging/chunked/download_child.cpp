// A process that downloads one file in parts and runs until it is done or
// killed: download_child URL DESTINATION SIZE CONNECTIONS.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "modules/staging/chunked/chunked_download.hpp"

// Parses URL, destination, size and connection count from the command line into a chunked download
// request, runs download_file_chunked on one io_context, prints the outcome to standard error and
// exits 0 on success, 1 on a download error, and 2 on a wrong argument count or when the HTTP
// client cannot be created.
int main(int argc, char** argv) {
  using namespace mrvn::staging;
  if (argc != 5) return 2;
  auto client = mrvn::http::HttpClient::create();
  if (!client) return 2;
  auto request = std::make_shared<ChunkedDownloadRequest>(mrvn::rt::process_clock());
  request->client = std::make_shared<const mrvn::http::HttpClient>(*client);
  request->url = argv[1];
  request->destination = argv[2];
  request->size = std::stoull(argv[3]);
  request->connection_budget = std::make_shared<ConnectionBudget>(std::stoull(argv[4]));
  request->sink = std::make_shared<NullProgressSink>();
  boost::asio::io_context io;
  // The code stays 1 unless the coroutine reaches its last line, so a run that stops before
  // finishing reports failure.
  int code = 1;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<const ChunkedDownloadRequest> r, int& out) -> boost::asio::awaitable<void> {
        auto result = co_await download_file_chunked(r);
        std::fprintf(stderr, "download ended: %s\n", result ? "ok" : result.error().to_string().c_str());
        out = result ? 0 : 1;
      }(request, code),
      boost::asio::detached);
  // The exit code is read only after run returns, once the spawned coroutine has completed.
  io.run();
  return code;
}
