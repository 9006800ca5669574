/*
 * Tests BatchedWriteStream as the layer beneath a Beast WebSocket client, connected to an
 * in-memory Beast test stream that plays the server. Frames are queued with buffer_frames without
 * touching the socket, then sent by async_flush as one write of the layer below. Each test parses
 * the raw bytes the server side received to check framing, ordering against the WebSocket's own
 * writes, failure after a broken write, and cancel_write. The fixture finishes the handshake in
 * its constructor and restarts the io_context, so each test can run it again.
 */
#include "connection/batched_write_stream.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;

// One frame as read off the wire: FIN bit, opcode and the unmasked payload.
struct RawFrame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

// Splits client-to-server bytes into frames, unmasking the payloads.
std::vector<RawFrame> parse_frames(const std::string& bytes) {
  std::vector<RawFrame> frames;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); };
  while (at < bytes.size()) {
    RawFrame frame;
    // The first byte carries FIN in its top bit and the opcode in its low four bits.
    frame.fin = (byte(at) & 0x80) != 0;
    frame.opcode = byte(at) & 0x0f;
    const bool masked = (byte(at + 1) & 0x80) != 0;
    // The second byte holds the mask flag in its top bit and a 7-bit length; 126 and 127 mean a 2-
    // or 8-byte big-endian length follows.
    std::uint64_t length = byte(at + 1) & 0x7f;
    at += 2;
    // For example the 12-byte text fits in 7 bits, the 4097-byte one takes 126 plus 2 bytes, and
    // the 100000-byte one is over 65535 and takes 127 plus 8 bytes.
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra != 0) {
      length = 0;
      for (int i = 0; i < extra; ++i) length = (length << 8) | byte(at++);
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      for (auto& k : key) k = byte(at++);
    }
    frame.payload = bytes.substr(at, length);
    // A frame running past the captured bytes is reported but kept, so the later checks still show
    // what arrived.
    EXPECT_EQ(frame.payload.size(), length) << "truncated frame";
    // Client frames are masked: payload byte i is XORed with key byte i mod 4.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    at += length;
    frames.push_back(std::move(frame));
  }
  return frames;
}

class BatchedWriteStreamTest : public ::testing::Test {
 protected:
  using Client = websocket::stream<BatchedWriteStream<beast::test::stream>>;

  // Members are built in declaration order, io_, client_, server_stream_, server_, and server_
  // holds server_stream_ by reference, so that order must stay.
  BatchedWriteStreamTest() : client_(io_), server_stream_(io_), server_(server_stream_) {
    // raw() reaches through the WebSocket and the BatchedWriteStream to the test stream, which is
    // paired with the server's stream here.
    raw().connect(server_stream_);
    // The tests below depend on each message leaving as a single FIN frame; this call is made
    // before the handshake.
    use_whole_message_frames(client_);
    bool accepted = false;
    bool shaken = false;
    server_.async_accept([&](ErrorCode ec) { accepted = !ec; });
    client_.async_handshake("controller", "/ws/worker", [&](ErrorCode ec) { shaken = !ec; });
    // Running drives both handshake halves to completion; run() returns once out of work and
    // leaves the context stopped, so restart() is needed before any later run.
    io_.run();
    io_.restart();
    EXPECT_TRUE(accepted && shaken);
  }

  beast::test::stream& raw() { return client_.next_layer().next_layer(); }

  // Bytes the client wrote since the last call.
  std::string received() {
    // str() holds everything the client has written to the server side; clear() empties it so the
    // next call sees only new bytes.
    std::string bytes(server_stream_.str());
    server_stream_.clear();
    return bytes;
  }

  asio::io_context io_;
  Client client_;
  beast::test::stream server_stream_;
  websocket::stream<beast::test::stream&> server_;
};

TEST_F(BatchedWriteStreamTest, EachTextIsOneWholeFrameAndTheBatchIsOneWrite) {
  (void)received();
  const std::vector<std::string> texts = {R"({"type":"a"})", std::string(100'000, 'x'), std::string(4097, 'y'),
                                          std::string(70'000, 'z')};
  const std::size_t writes_before = raw().nwrite();
  // buffer_frames returns an error code, empty on success; with true a ping follows the texts, as
  // the last frame checked below shows.
  ASSERT_FALSE(buffer_frames(client_, texts, true));
  EXPECT_EQ(raw().nwrite(), writes_before) << "framing writes nothing";
  // The four payloads alone come to 174109 bytes, all held in the buffer before the flush.
  EXPECT_GT(client_.next_layer().buffered(), 174'000u);

  ErrorCode flushed = asio::error::would_block;
  client_.next_layer().async_flush([&](ErrorCode ec, std::size_t) { flushed = ec; });
  io_.run();
  EXPECT_FALSE(flushed);
  // One write of the layer below (which Asio hands on in pieces of at
  // most 64 KiB).
  const std::size_t total = 4 + 12 + 100'000 + 4 + 4097 + 14 + 70'000 + 6;
  // The bound is the count of 64 KiB pieces, rounded up: a total of 174137 bytes allows at most
  // three writes of the layer below.
  EXPECT_LE(raw().nwrite() - writes_before, (total + 65535) / 65536);
  EXPECT_EQ(client_.next_layer().buffered(), 0u);

  const std::vector<RawFrame> frames = parse_frames(received());
  ASSERT_EQ(frames.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].opcode, 1);  // text, never a continuation
    EXPECT_EQ(frames[i].payload, texts[i]);
  }
  EXPECT_EQ(frames.back().opcode, 9);  // ping
  EXPECT_EQ(frames.back().payload, "");
}

TEST_F(BatchedWriteStreamTest, AWriteOfTheWebSocketDuringAFlushFollowsIt) {
  (void)received();
  // The layer below takes at most 1000 bytes a write: the flush stays in
  // progress across several turns.
  raw().write_size(1000);
  const std::vector<std::string> texts = {std::string(10'000, 'a')};
  ASSERT_FALSE(buffer_frames(client_, texts, false));
  std::vector<std::string> order;
  // The flush is still in progress when the ping is queued behind it; order records completions as
  // they happen.
  client_.next_layer().async_flush([&](ErrorCode ec, std::size_t) { order.push_back(ec ? "flush failed" : "flush"); });
  // The WebSocket's own asynchronous write (as its pongs and close frames).
  client_.async_ping({}, [&](ErrorCode ec) { order.push_back(ec ? "ping failed" : "ping"); });
  io_.run();
  // The ping finishes after the flush and its frame follows the whole text, so the WebSocket's own
  // write is held back, never interleaved with the batch.
  EXPECT_EQ(order, (std::vector<std::string>{"flush", "ping"}));
  const std::vector<RawFrame> frames = parse_frames(received());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, texts[0]);
  EXPECT_EQ(frames[1].opcode, 9);
}

TEST_F(BatchedWriteStreamTest, AFailedWriteFailsTheWritesAfterIt) {
  (void)received();
  // Closing the client's end before the flush makes the first write fail.
  raw().close();
  ASSERT_FALSE(buffer_frames(client_, {std::string("x")}, false));
  ErrorCode first;
  client_.next_layer().async_flush([&](ErrorCode ec, std::size_t) { first = ec; });
  io_.run();
  io_.restart();
  EXPECT_TRUE(first);
  ErrorCode second;
  // The second flush carries nothing new, yet it also fails: the stream stays failed after the
  // first error.
  client_.next_layer().async_flush([&](ErrorCode ec, std::size_t) { second = ec; });
  io_.run();
  EXPECT_TRUE(second) << "the byte stream has a gap";
}

TEST_F(BatchedWriteStreamTest, CancelWriteFailsOnlyTheWriteInProgressAndTheOnesAfterIt) {
  (void)received();
  BatchedWriteStream<beast::test::stream>& below = client_.next_layer();
  // Nothing is being written: a cancel touches nothing.
  below.cancel_write();
  ASSERT_FALSE(buffer_frames(client_, {std::string("first")}, false));
  // next_write is the number of the write the buffered frames will go out in; with nothing in
  // flight it is one past writes_ended.
  const std::uint64_t first = below.next_write();
  EXPECT_EQ(first, below.writes_ended() + 1);
  ErrorCode first_result = asio::error::would_block;
  below.async_flush([&](ErrorCode ec, std::size_t) { first_result = ec; });
  io_.run();
  io_.restart();
  EXPECT_FALSE(first_result);
  EXPECT_EQ(below.writes_ended(), first) << "the first write has ended";

  // A write that takes several turns (1000 bytes each), cancelled in the
  // middle; a flush queued behind it would go in the next write.
  raw().write_size(1000);
  ASSERT_FALSE(buffer_frames(client_, {std::string(10'000, 'a')}, false));
  ErrorCode second_result = asio::error::would_block;
  below.async_flush([&](ErrorCode ec, std::size_t) { second_result = ec; });
  ASSERT_FALSE(buffer_frames(client_, {std::string("third")}, false));
  // With the second write in flight, "third" waits for the write after it, two past the last one
  // ended.
  EXPECT_EQ(below.next_write(), below.writes_ended() + 2) << "behind the write in progress";
  ErrorCode third_result = asio::error::would_block;
  below.async_flush([&](ErrorCode ec, std::size_t) { third_result = ec; });
  // One handler runs, so the 10000-byte write has begun but, at 1000 bytes a turn, has not
  // finished.
  ASSERT_GT(io_.run_one(), 0u);
  ASSERT_EQ(second_result, asio::error::would_block) << "still writing";
  below.cancel_write();
  io_.run();
  // The cancel aborts the write in progress, and the queued flush behind it fails as well; fewer
  // than 10000 bytes ever reach the server.
  EXPECT_EQ(second_result, asio::error::operation_aborted);
  EXPECT_TRUE(third_result) << "the byte stream has a gap";
  EXPECT_LT(received().size(), 10'000u);
}

}  // namespace
}  // namespace mrvn::connection
