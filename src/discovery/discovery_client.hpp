// Asking the LAN for controllers: queries by broadcast or directed at
// configured controller hosts, answers read as `DiscoveredController`.
//
// Every operation binds its own UDP socket to 0.0.0.0 port 0 and works in
// cycles until its window (from the socket's set-up, on the given clock)
// runs out: send the query to every target, then read datagrams for at most
// kQueryInterval (or the time left). The query is thus sent again after
// every second without an answer that ends the operation, and once more
// when the window has run out; answers that do not end it never bring the
// next query forward (no query/answer loop with a responder). Failures
// only shorten or empty the result; nothing is logged. Cancellation
// (abandoning the task) closes the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_messages.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::discovery {

/// Datagrams longer than this arrive cut and then fail to decode.
inline constexpr std::size_t kDiscoveryReceiveBuffer = 4096;
/// The longest wait between two rounds of queries.
inline constexpr rt::Duration kQueryInterval = std::chrono::seconds(1);
/// The broadcast targets, both on the discovery port.
inline constexpr const char* kBroadcastTargets[] = {"255.255.255.255", "127.0.0.1"};

/// The first acceptable answer (from any sender) to an undirected query
/// broadcast to the targets above; nothing when none came in `window` or
/// the socket could not be set up.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> find_controller_by_broadcast(
    rt::ClockPtr clock, std::string cluster, std::uint16_t discovery_port, rt::Duration window);

/// The distinct controllers that answered an undirected broadcast query in
/// `window`, one per SPKI pin in the order their pins were first heard; a
/// later answer replaces an entry in place only when the entry has
/// enrollment disabled and the answer has not. Never ends early.
[[nodiscard]] boost::asio::awaitable<std::vector<DiscoveredController>> discover_controllers_on_lan(
    rt::ClockPtr clock, std::string cluster, std::uint16_t discovery_port, rt::Duration window);

/// The first acceptable answer from one of the configured controllers:
/// each address's host (`parse_controller_host_port`; its port is not
/// used) is resolved with the discovery port and each IPv4 result gets its
/// own unicast query directed to that host text; only datagrams whose
/// source is exactly a target count. Nothing, at once and without sending,
/// when no address parses and resolves.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> query_configured_controllers(
    rt::ClockPtr clock, rt::Duration window, std::string cluster, std::vector<std::string> controller_addresses,
    std::uint16_t discovery_port);

}  // namespace mrvn::discovery
