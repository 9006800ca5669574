/*
 * Tests the log frame decoder and the JSON stream splitter by feeding them the same bytes in
 * pieces of many sizes. Each test checks that the output does not depend on where the pieces
 * break. Log frames are built with the fake server's log_frame, so the header layout comes from
 * one place. The helpers collect everything a decoder yields, including its first error, for the
 * tests to compare.
 */
#include "docker/stream_decoders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"

namespace mrvn::docker::detail {
namespace {

using testing::log_frame;

struct Decoded {
  std::vector<LogFrame> frames;
  std::optional<DockerError> error;
};

/// Feeds `bytes` in pieces of `step` bytes and collects what comes out.
Decoded decode(LogFrameDecoder decoder, const std::string& bytes, std::size_t step) {
  Decoded out;
  // next() yields an error, an empty optional when it needs more bytes, or a frame. drain pulls
  // frames until one of the first two comes, and returns false only on the error.
  auto drain = [&]() {
    for (;;) {
      auto frame = decoder.next();
      if (!frame) {
        out.error = frame.error();
        return false;
      }
      if (!*frame) return true;
      out.frames.push_back(std::move(**frame));
    }
  };
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    decoder.feed(std::string_view(bytes).substr(i, step));
    // After an error decoding stops and finish() is never called, so the frames kept are exactly
    // those decoded before the error.
    if (!drain()) return out;
  }
  // finish() handles the end of input: it may yield a last frame, such as unframed text still
  // buffered, or an error such as a frame cut off.
  auto last = decoder.finish();
  if (!last) {
    out.error = last.error();
  } else if (*last) {
    out.frames.push_back(std::move(**last));
  }
  return out;
}

std::string joined(const std::vector<LogFrame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.data;
  return s;
}

TEST(LogFrameDecoder, FramesSurviveAnySplit) {
  // The 70000-byte payload is longer than 64 KiB, and the empty frame checks that a zero length
  // still yields a frame.
  const std::string bytes = log_frame(1, "out line\n") + log_frame(2, "err line\n") + log_frame(1, "") +
                            log_frame(1, std::string(70000, 'x'));
  // Steps of 1 and 3 split headers and payloads, 8 matches the header size, and bytes.size() feeds
  // everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(step);
    Decoded d = decode(LogFrameDecoder(), bytes, step);
    ASSERT_FALSE(d.error) << d.error->to_string();
    ASSERT_EQ(d.frames.size(), 4u);
    EXPECT_EQ(d.frames[0].stream, LogStreamKind::Stdout);
    EXPECT_EQ(d.frames[0].data, "out line\n");
    EXPECT_EQ(d.frames[1].stream, LogStreamKind::Stderr);
    EXPECT_EQ(d.frames[1].data, "err line\n");
    EXPECT_EQ(d.frames[2].data, "");
    EXPECT_EQ(d.frames[3].data.size(), 70000u);
  }
}

TEST(LogFrameDecoder, DetectsUnframedTerminalOutput) {
  struct Case {
    std::string_view name;
    std::string bytes;
    LogFrameDecoder::Mode mode;
  };
  // Each case must come back byte for byte as Console frames: plain text, input shorter than an
  // 8-byte header, a valid stream byte followed by text, and Raw mode on bytes that begin like a
  // header.
  const Case cases[] = {
      {"text", "hello from a tty\r\n", LogFrameDecoder::Mode::Detect},
      {"shorter than a header", "hi", LogFrameDecoder::Mode::Detect},
      {"stream byte then text",
       std::string("\x01"
                   "abc",
                   4),
       LogFrameDecoder::Mode::Detect},
      {"declared raw", std::string("\x01\0\0\0", 4) + "x", LogFrameDecoder::Mode::Raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {std::size_t{1}, c.bytes.size()}) {
      Decoded d = decode(LogFrameDecoder(c.mode), c.bytes, step);
      ASSERT_FALSE(d.error) << d.error->to_string();
      EXPECT_EQ(joined(d.frames), c.bytes);
      for (const auto& f : d.frames) EXPECT_EQ(f.stream, LogStreamKind::Console);
    }
  }
}

TEST(LogFrameDecoder, Failures) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view error;
    std::string_view decoded_before;
  };
  // The cut frame keeps 2 of its 3 payload bytes (10 = 8 + 2). Stream type 3 carries the daemon's
  // message, which becomes the error. Type 7 declares a 1-byte payload "z".
  const Case cases[] = {
      {"frame cut off", log_frame(1, "complete") + log_frame(2, "cut").substr(0, 10),
       "log stream ended in the middle of a frame", "complete"},
      {"daemon error frame", log_frame(1, "a") + log_frame(3, "error from daemon: boom"), "error from daemon: boom",
       "a"},
      {"unknown stream type", log_frame(1, "a") + std::string("\x07\0\0\0\0\0\0\x01z", 9), "unknown log stream type 7",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Step 5 splits every 8-byte header across two feeds; Multiplexed mode means the bytes are
    // never taken as terminal output.
    Decoded d = decode(LogFrameDecoder(LogFrameDecoder::Mode::Multiplexed), c.bytes, 5);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->to_string(), c.error);
    EXPECT_EQ(joined(d.frames), c.decoded_before);
  }
}

// Pulls every complete value after each feed; partial reports whether bytes of an unfinished value
// remain at the end.
std::vector<std::string> split(const std::string& bytes, std::size_t step, bool* partial = nullptr) {
  JsonStreamSplitter splitter;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    splitter.feed(std::string_view(bytes).substr(i, step));
    while (auto value = splitter.next()) out.push_back(*value);
  }
  if (partial) *partial = splitter.has_partial();
  return out;
}

TEST(JsonStreamSplitter, CutsValuesWhateverTheBoundaries) {
  // a holds braces and an escaped quote inside strings, and c ends a string with an escaped
  // backslash. So the splitter must track strings and escapes, not just count brackets.
  const std::string a = R"({"status":"Pulling {layer}","id":"a\"}b","progressDetail":{"current":1}})";
  const std::string b = R"({"Type":"container","Action":"start","Actor":{"ID":"x","Attributes":{"k":"[v]"}}})";
  const std::string c = R"([1,{"x":"\\"}])";
  // Values separated by LF, CRLF, nothing at all, or leading blank lines and spaces must all be
  // cut the same.
  for (const std::string& bytes : {a + "\n" + b + "\r\n" + c + "\n", a + b + c, "\n\n " + a + "  " + b + c}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
      SCOPED_TRACE(step);
      // Starts true so the check shows the splitter really reported no unfinished value.
      bool partial = true;
      EXPECT_EQ(split(bytes, step, &partial), (std::vector<std::string>{a, b, c}));
      EXPECT_FALSE(partial);
    }
  }
}

TEST(JsonStreamSplitter, ReportsAnUnfinishedValue) {
  bool partial = false;
  // Step 4 cuts the unfinished string mid-value; only the complete first object is returned.
  EXPECT_EQ(split(R"({"a":1})"
                  "\n"
                  R"({"b":"unfinished)",
                  4, &partial),
            std::vector<std::string>{R"({"a":1})"});
  EXPECT_TRUE(partial);
}

TEST(JsonStreamSplitter, BareTextIsReturnedToFailParsing) {
  // Text that is not JSON comes back as its own piece up to the space, so the caller's parser
  // rejects it instead of it being skipped.
  EXPECT_EQ(split("garbage {\"a\":1}\n", 3), (std::vector<std::string>{"garbage", "{\"a\":1}"}));
}

}  // namespace
}  // namespace mrvn::docker::detail
