/*
 * Tests parse_controller_host_port, which turns a controller URL into either a ControllerAddress
 * of host and port or a Config-kind WorkerError whose text names the fault and echoes the input.
 * The cases show surrounding whitespace trimmed, a lower-case ws, wss, http or https scheme and
 * any path or query dropped, and port 8443 used when the URL gives none.
 */
#include "config/controller_address.hpp"

#include <gtest/gtest.h>

namespace mrvn::config {
namespace {

TEST(ControllerAddress, HostAndPortFromUrls) {
  struct Case {
    std::string_view url;
    std::string host;
    std::uint16_t port;
  };
  // Ports 0 and 65535 are accepted as the range ends, while 99999 fails in Errors; "+443" shows a
  // leading plus is taken as 443.
  const Case cases[] = {
      {"wss://10.0.0.5:9443/ws/worker", "10.0.0.5", 9443},
      {"10.0.0.5", "10.0.0.5", 8443},
      {"ws://ctl.lan:80", "ctl.lan", 80},
      {"https://ctl.lan/", "ctl.lan", 8443},
      {"http://ctl.lan:0", "ctl.lan", 0},
      {"  wss://ctl.lan:65535 \n", "ctl.lan", 65535},
      {"ctl.lan:9443/ws/worker?x", "ctl.lan", 9443},
      {"wss://h:+443", "h", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = parse_controller_host_port(c.url);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(*a, (ControllerAddress{c.host, c.port}));
  }
}

TEST(ControllerAddress, SchemesAreStrippedOnceAndCaseSensitively) {
  // An unknown or upper-case scheme is not a scheme: its colon splits.
  auto upper = parse_controller_host_port("WSS://ctl.lan:1");
  ASSERT_FALSE(upper);
  // Without a recognised scheme, the colon after "WSS" is taken as the host and port split, so the
  // text after it fails as a port.
  EXPECT_EQ(upper.error().to_string(), "config: bad port in WSS://ctl.lan:1");
  auto twice = parse_controller_host_port("wss://wss://h:1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "config: bad port in wss://wss://h:1");
  // IPv6 literals are not supported: the first colon splits.
  auto v6 = parse_controller_host_port("wss://[::1]:8443");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().to_string(), "config: bad port in wss://[::1]:8443");
}

TEST(ControllerAddress, Errors) {
  struct Case {
    std::string_view url;
    std::string text;
  };
  // A missing host is reported before the port is read, and the message keeps the untrimmed input,
  // spaces included.
  const Case cases[] = {
      {"wss://h:99999", "config: bad port in wss://h:99999"},
      {"wss://h:", "config: bad port in wss://h:"},
      {"wss://h:-1", "config: bad port in wss://h:-1"},
      {"wss://h:1 x", "config: bad port in wss://h:1 x"},
      {"wss://h:12a", "config: bad port in wss://h:12a"},
      {" wss://:9443 ", "config: no host in  wss://:9443 "},
      {"wss://", "config: no host in wss://"},
      {"", "config: no host in "},
      {"/ws/worker", "config: no host in /ws/worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = parse_controller_host_port(c.url);
    ASSERT_FALSE(a);
    // Every failure here, port or host alike, is of kind Config.
    EXPECT_EQ(a.error().kind(), WorkerError::Kind::Config);
    EXPECT_EQ(a.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace mrvn::config
