/*
 * Turns LAN discovery datagrams into JSON text and back through the project's json layer. The
 * `decode_json` overloads tell `json::decode_text` which keys each struct takes and which may be
 * missing; the parse functions build on them and add the protocol checks. Enrollment modes have
 * one spelling table, `to_string`, which the text parser also matches against. A query is written
 * straight as a JSON object, not from a `Query`, so it can carry a `ts` stamp that the struct
 * lacks.
 */
#include "discovery/discovery_messages.hpp"

#include <chrono>

#include "json/decode.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace mrvn::discovery {

std::string_view to_string(EnrollmentMode mode) {
  switch (mode) {
    case EnrollmentMode::Disabled:
      return "disabled";
    case EnrollmentMode::Approval:
      return "approval";
    case EnrollmentMode::Automatic:
      return "automatic";
  }
  // Reached only for a value outside the three enumerators, for example one cast from a stray
  // byte; such a value prints as "disabled".
  return "disabled";
}

std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text) {
  // Matching against `to_string` keeps the accepted texts identical to the printed ones. The
  // comparison is exact, so "Approval" gives nothing.
  for (const auto mode : {EnrollmentMode::Disabled, EnrollmentMode::Approval, EnrollmentMode::Automatic}) {
    if (text == to_string(mode)) return mode;
  }
  return std::nullopt;
}

json::Result<EnrollmentMode> decode_json(const json::Node& node, json::Tag<EnrollmentMode>) {
  // `read_choice` gives the position of the matched text, so this list must keep the enum's
  // declaration order: "approval" yields index 1, which casts to `Approval`.
  auto index = json::read_choice(node, {"disabled", "approval", "automatic"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<EnrollmentMode>(*index);
}

json::Result<Query> decode_json(const json::Node& node, json::Tag<Query>) {
  Query q;
  json::ObjectReader reader("struct Query");
  // Only "directed_to" may be absent, and then the member stays empty. A missing or mistyped
  // required key makes the whole read fail.
  reader.required("v", q.v).required("kind", q.kind).required("cluster", q.cluster).optional("directed_to", q.directed_to);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return q;
}

json::Result<Announce> decode_json(const json::Node& node, json::Tag<Announce>) {
  Announce a;
  json::ObjectReader reader("struct Announce");
  reader.required("v", a.v)
      .required("kind", a.kind)
      .required("cluster", a.cluster)
      .required("host", a.host)
      .required("mtls_port", a.mtls_port)
      .required("spki_pin", a.spki_pin)
      .required("enrollment_mode", a.enrollment_mode)
      .optional("enrollment_expires_at", a.enrollment_expires_at);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

std::expected<std::string, std::string> encode_discovery_query(std::string_view cluster,
                                                               std::optional<std::string_view> directed_to) {
  // The stamp comes from the system wall clock, not from any injected clock, so it is always Unix
  // time.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  json::Value q = json::Value::object();
  q["v"] = kDiscoveryProtocolVersion;
  q["kind"] = kQueryKind;
  q["cluster"] = cluster;
  if (directed_to) q["directed_to"] = *directed_to;
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; such a count is sent as 0 instead.
  q["ts"] = static_cast<std::uint64_t>(ms > 0 ? ms : 0);
  auto text = json::write_compact(q);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram, std::string_view cluster) {
  auto announce = json::decode_text<Announce>(datagram);
  if (!announce) return std::nullopt;
  // A well-formed datagram for another protocol version, another message kind or another cluster
  // is dropped in the same way as unreadable text.
  if (announce->v != kDiscoveryProtocolVersion || announce->kind != kAnnounceKind || announce->cluster != cluster) {
    return std::nullopt;
  }
  // These are the members that `DiscoveredController` promises are set, so callers can use them
  // without checking them again.
  if (announce->host.empty() || announce->mtls_port == 0 || announce->spki_pin.empty()) return std::nullopt;
  return DiscoveredController{std::move(announce->host), std::move(announce->spki_pin),
                              std::move(announce->enrollment_expires_at), announce->mtls_port,
                              announce->enrollment_mode};
}

std::optional<DiscoveredController> parse_discovery_announce(std::span<const std::uint8_t> datagram,
                                                             std::string_view cluster) {
  // The bytes are viewed as characters without copying, and the view lives only for this call.
  return parse_discovery_announce(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()),
                                  cluster);
}

std::optional<Query> parse_discovery_query(std::string_view datagram) {
  auto q = json::decode_text<Query>(datagram);
  // Decoding errors are discarded, so the caller learns only that the datagram did not read as a
  // query.
  if (!q) return std::nullopt;
  return std::move(*q);
}

}  // namespace mrvn::discovery
