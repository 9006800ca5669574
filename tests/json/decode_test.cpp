/*
 * Tests for the JSON decoder. A small family of records gets hand-written decode_json overloads
 * built from ObjectReader, read_tag and read, and table-driven cases decode them and compare the
 * exact error message. decode works on an already parsed Value and reports no position.
 * decode_text reads the text itself, so it also catches repeated keys and adds a line and column.
 * The cases cover the range of each integer width, null against defaults and optionals, strict and
 * lenient records, tagged and untagged unions, the array form, value equality and as_u32.
 */
#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mrvn::json {
namespace test_records {

// A small record family exercising every member kind.
struct Limits {
  // Used when "sessions" is absent; RecordDefaultsAndValues checks this through Limits{4, 50}.
  std::uint32_t sessions = 4;
  std::uint32_t mibps = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Disk {
  std::string path;
  // nullopt both when "label" is absent and when it is null.
  std::optional<std::string> label;
  bool read_only = false;
  friend bool operator==(const Disk&, const Disk&) = default;
};

// The one record here whose reader refuses unknown keys. Members are declared in the order its
// error messages list them.
struct Host {
  std::string name;
  std::uint16_t port = 80;
  std::optional<std::uint16_t> alt_port;
  std::vector<Disk> disks;
  std::map<std::string, std::string> env;
  Limits limits;
};

// Told apart by a "kind" key inside the same object, not by nesting.
struct Origin {
  struct Path {
    std::string path;
  };
  struct Nfs {
    std::string host;
    std::optional<std::uint16_t> port;
  };
  std::variant<Path, Nfs> value;
};

// Has no tag: the JSON form alone picks the alternative.
struct Selection {
  std::variant<std::string, std::vector<std::uint32_t>> value;
};

Result<Limits> decode_json(const Node& node, Tag<Limits>) {
  Limits l;
  ObjectReader r("struct Limits");
  // The alias lets the old key fill mibps, and giving both keys is a duplicate field error. Limits
  // is lenient, so other keys inside it are skipped.
  r.optional("sessions", l.sessions).optional("mibps", l.mibps).alias("mibpsOld", "mibps");
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return l;
}

Result<Disk> decode_json(const Node& node, Tag<Disk>) {
  Disk d;
  ObjectReader r("struct Disk");
  // Without refuse_unknown, any key other than these three is skipped.
  r.required("path", d.path).optional("label", d.label).optional("readOnly", d.read_only);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return d;
}

Result<Host> decode_json(const Node& node, Tag<Host>) {
  Host h;
  ObjectReader r("struct Host");
  // With refuse_unknown, any other key is an error that names all six declared keys in this order.
  r.refuse_unknown()
      .required("name", h.name)
      .optional("port", h.port)
      .optional("altPort", h.alt_port)
      .optional("disks", h.disks)
      .optional("env", h.env)
      .optional("limits", h.limits);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return h;
}

Result<Origin> decode_json(const Node& node, Tag<Origin>) {
  // read_tag returns the tag's position in the list (0 for path, 1 for nfs) and reports a kind
  // that is missing, unknown or not a string.
  auto tag = read_tag(node, "kind", {"path", "nfs"}, "internally tagged enum Origin");
  if (!tag) return std::unexpected(tag.error());
  if (*tag == 0) {
    Origin::Path p;
    ObjectReader r("struct Path");
    // skip("kind") stops the strict Path reader from refusing its own tag, and the skipped key is
    // left out of the expected list, which then reads just `path`.
    r.refuse_unknown().skip("kind").required("path", p.path);
    if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
    return Origin{p};
  }
  Origin::Nfs n;
  ObjectReader r("struct Nfs");
  // Nfs is lenient, so "kind" and stray keys such as "path" pass unread.
  r.required("host", n.host).optional("port", n.port);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return Origin{n};
}

Result<Selection> decode_json(const Node& node, Tag<Selection>) {
  // The string form is tried first, then the array. The errors from both tries are dropped in
  // favour of one message that names the enum.
  if (auto s = read<std::string>(node)) return Selection{*s};
  if (auto l = read<std::vector<std::uint32_t>>(node)) return Selection{*l};
  return std::unexpected(no_variant_matched(node, "Selection"));
}

}  // namespace test_records

namespace {

using test_records::Disk;
using test_records::Host;
using test_records::Limits;
using test_records::Origin;
using test_records::Selection;

// Dereferences without a check, so every text given to v must parse.
Value v(std::string_view text) { return *parse(text); }

template <class T>
std::string error_of(const Result<T>& r) {
  // The fixed text for success makes an unexpected success show up as a mismatch against the
  // expected message.
  return r ? std::string("<no error>") : r.error().message();
}

TEST(JsonDecode, Scalars) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Integers must be integer tokens in range. 2.0 and 1e2 are refused as floating point even
  // though their values are whole, and the exponent form is echoed as its value, 100.0.
  const Case u16_cases[] = {
      {"zero", "0", ""},
      {"max", "65535", ""},
      {"above", "70000", "invalid value: integer `70000`, expected u16"},
      {"negative", "-1", "invalid value: integer `-1`, expected u16"},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected u16"},
      {"integral fraction", "2.0", "invalid type: floating point `2.0`, expected u16"},
      {"exponent", "1e2", "invalid type: floating point `100.0`, expected u16"},
      {"string", "\"80\"", "invalid type: string \"80\", expected u16"},
      {"null", "null", "invalid type: null, expected u16"},
  };
  for (const auto& c : u16_cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<std::uint16_t>(v(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // Each width accepts its exact limit and refuses one past it: the maximum for u32 and u64, and
  // both ends for i64.
  EXPECT_EQ(*decode<std::uint32_t>(v("4294967295")), 4294967295u);
  EXPECT_EQ(error_of(decode<std::uint32_t>(v("4294967296"))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*decode<std::uint64_t>(v("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*decode<std::int64_t>(v("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(error_of(decode<std::int64_t>(v("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*decode<double>(v("2")), 2.0);
  EXPECT_EQ(*decode<double>(v("-0.25")), -0.25);
  EXPECT_EQ(error_of(decode<double>(v("true"))), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(error_of(decode<bool>(v("1"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of(decode<std::string>(v("{}"))), "invalid type: map, expected a string");
  EXPECT_EQ(error_of(decode<std::vector<bool>>(v("\"a\\nb\""))), "invalid type: string \"a\\nb\", expected a sequence");
  EXPECT_EQ(error_of(decode<std::map<std::string, bool>>(v("[]"))), "invalid type: sequence, expected a map");
}

TEST(JsonDecode, OptionalTakesNullAsNone) {
  // null gives nullopt, and any other value is decoded as the inner type; that is why 3 reports
  // "expected a string".
  EXPECT_EQ(*decode<std::optional<std::string>>(v("null")), std::nullopt);
  EXPECT_EQ(*decode<std::optional<std::string>>(v("\"x\"")), "x");
  EXPECT_EQ(error_of(decode<std::optional<std::string>>(v("3"))), "invalid type: integer `3`, expected a string");
}

TEST(JsonDecode, RecordMembers) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  // A nested failure reports only the innermost message, with no path to the element or key. A
  // null given for a defaulted member such as port is an error, not the default.
  const Case cases[] = {
      {"smallest", R"({"name": "h"})", ""},
      {"missing required", R"({})", "missing field `name`"},
      {"unknown refused, names the keys in declaration order", R"({"name": "h", "Port": 1})",
       "unknown field `Port`, expected one of `name`, `port`, `altPort`, `disks`, `env`, `limits`"},
      {"unknown inside a lenient record is skipped", R"({"name": "h", "limits": {"x": [1, {}]}})", ""},
      {"null where a default exists", R"({"name": "h", "port": null})", "invalid type: null, expected u16"},
      {"null optional", R"({"name": "h", "altPort": null})", ""},
      {"required null", R"({"name": null})", "invalid type: null, expected a string"},
      {"nested error", R"({"name": "h", "disks": [{"path": "/a"}, {"path": 5}]})",
       "invalid type: integer `5`, expected a string"},
      {"nested missing", R"({"name": "h", "disks": [{"label": "x"}]})", "missing field `path`"},
      {"map value type", R"({"name": "h", "env": {"A": "1", "B": 2}})", "invalid type: integer `2`, expected a string"},
      {"not an object", R"("h")", "invalid type: string \"h\", expected struct Host"},
      {"alias and name both given", R"({"name": "h", "limits": {"mibps": 1, "mibpsOld": 2}})",
       "duplicate field `mibps`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<Host>(v(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST(JsonDecode, RecordDefaultsAndValues) {
  // Keys come out of declaration order. The null label gives nullopt, the absent port keeps 80,
  // and mibpsOld reaches mibps through the alias, with sessions left at 4.
  auto h = decode<Host>(v(R"({"env": {"B": "2", "A": "1"}, "name": "h", "disks": [{"path": "/a", "label": null}],
                              "limits": {"mibpsOld": 50}, "altPort": 8080})"));
  ASSERT_TRUE(h) << error_of(h);
  EXPECT_EQ(h->name, "h");
  EXPECT_EQ(h->port, 80);
  EXPECT_EQ(h->alt_port, 8080);
  ASSERT_EQ(h->disks.size(), 1u);
  EXPECT_EQ(h->disks[0], (Disk{"/a", std::nullopt, false}));
  // std::map orders "A" before "B", whatever their order in the text.
  EXPECT_EQ(h->env.begin()->first, "A");
  EXPECT_EQ(h->limits, (Limits{4, 50}));
}

TEST(JsonDecode, MembersAreVisitedInTextOrder) {
  // The first failing member of the text wins over a later one.
  EXPECT_EQ(error_of(decode<Host>(v(R"({"port": "x", "zzz": 1})"))), "invalid type: string \"x\", expected u16");
  EXPECT_EQ(error_of(decode<Host>(v(R"({"zzz": 1, "port": "x"})"))),
            "unknown field `zzz`, expected one of `name`, `port`, `altPort`, `disks`, `env`, `limits`");
}

TEST(JsonDecode, RepeatedKeysInTextAreRefusedByRecordsAndMergedByMaps) {
  EXPECT_EQ(error_of(decode_text<Host>("{\"name\": \"a\",\n \"name\": \"b\"}")),
            "duplicate field `name` at line 2 column 7");
  // A map merges repeated keys, and the later value wins.
  auto h = decode_text<Host>(R"({"name": "a", "env": {"K": "1", "K": "2"}})");
  ASSERT_TRUE(h) << error_of(h);
  EXPECT_EQ(h->env.at("K"), "2");
  // A value held in memory has lost the repetition.
  EXPECT_TRUE(decode<Host>(v(R"({"name": "a", "name": "b"})")));
}

TEST(JsonDecode, AllowingDuplicatesKeepsTheLastValue) {
  struct Loose {
    std::string a;
  };
  // Unlike parse, parse_document keeps repeated keys. allow_duplicates lets required take the last
  // one instead of failing.
  auto doc = parse_document(R"({"a": "1", "a": "2"})");
  ASSERT_TRUE(doc);
  Loose l;
  ObjectReader r("struct Loose");
  r.allow_duplicates().required("a", l.a);
  ASSERT_TRUE(r.read(Node(*doc)));
  EXPECT_EQ(l.a, "2");
}

TEST(JsonDecode, TextErrorsCarryLineAndColumnOfWhereReadingStopped) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  // The column is that of the last character read when the fault was found, counted from 1. In
  // {"name": "h", "port": 70000}, that is the last digit of 70000 at column 27; for a missing
  // member it is the closing brace.
  const Case cases[] = {
      {"unknown key: after the key", "{\n  \"name\": \"h\",\n  \"extra\": 1\n}",
       "unknown field `extra`, expected one of `name`, `port`, `altPort`, `disks`, `env`, `limits` at line 3 column "
       "9"},
      {"unknown key given twice: its first place", "{\"name\": \"h\", \"zz\": 1,\n\"zz\": 2}",
       "unknown field `zz`, expected one of `name`, `port`, `altPort`, `disks`, `env`, `limits` at line 1 column 18"},
      {"missing member: after the closing brace", "{\n  \"port\": 1\n}", "missing field `name` at line 3 column 1"},
      {"wrong scalar: after the value", "{\"name\": \"h\", \"port\": 70000}",
       "invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {"wrong container: at its bracket", "{\"name\": \"h\",\n\"port\": [1, 2]}",
       "invalid type: sequence, expected u16 at line 2 column 9"},
      {"inside an array element",
       "{\"name\": \"h\", \"disks\": [\n {\"path\": \"/a\"},\n {\"path\": \"/b\", \"readOnly\": 1}]}",
       "invalid type: integer `1`, expected a boolean at line 3 column 29"},
      {"missing inside an element", "{\"name\": \"h\", \"disks\": [{}, {\"path\": \"/b\"}]}",
       "missing field `path` at line 1 column 26"},
      {"the later of two repeated map entries is read", "{\"name\": \"h\", \"env\": {\"K\": \"x\",\n \"K\": 1}}",
       "invalid type: integer `1`, expected a string at line 2 column 7"},
      {"a repeated member's position", "{\"name\": \"h\", \"limits\": {},\n \"limits\": {\"sessions\": -1}}",
       "duplicate field `limits` at line 2 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_text<Host>(c.text)), c.error);
  }
}

TEST(JsonDecode, ValueErrorsCarryNoPosition) {
  // The same missing member as the text case above, but decoded from a Value, so no line or column
  // is added.
  EXPECT_EQ(error_of(decode<Host>(v("{\n\"port\": 1\n}"))), "missing field `name`");
}

TEST(JsonDecode, TaggedUnion) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
    std::size_t index = 0;
  };
  // A success is checked by the alternative's index: 0 for Path, 1 for Nfs.
  const Case cases[] = {
      {"path", R"({"kind": "path", "path": "/m"})", "", 0},
      {"kind after the members", R"({"host": "n", "kind": "nfs", "port": 2049})", "", 1},
      {"lenient variant ignores other keys", R"({"kind": "nfs", "host": "n", "path": "/x"})", "", 1},
      {"strict variant refuses other keys", R"({"kind": "path", "path": "/m", "host": "n"})",
       "unknown field `host`, expected `path`"},
      {"no kind", R"({"path": "/m"})", "missing field `kind`"},
      {"other word", R"({"kind": "smb"})", "unknown variant `smb`, expected one of `path`, `nfs`"},
      {"kind is not a string", R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier"},
      {"variant member missing", R"({"kind": "nfs"})", "missing field `host`"},
      {"not an object", R"("path")", "invalid type: string \"path\", expected internally tagged enum Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<Origin>(v(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_EQ(r->value.index(), c.index);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // decode_text refuses a repeated tag. Column 23 is the closing quote of the second "kind".
  EXPECT_EQ(error_of(decode_text<Origin>(R"({"kind": "path", "kind": "nfs"})")),
            "duplicate field `kind` at line 1 column 23");
}

TEST(JsonDecode, UntaggedUnionTriesItsFormsInOrder) {
  EXPECT_EQ(std::get<0>(decode<Selection>(v(R"("all")"))->value), "all");
  EXPECT_EQ(std::get<1>(decode<Selection>(v("[0, 2]"))->value), (std::vector<std::uint32_t>{0, 2}));
  // [-1] and [0.5] fail as a string and as a u32 list alike. Every failure gives the same message,
  // without the inner reason.
  for (const char* bad : {"[-1]", "[0.5]", "3", "null", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(decode<Selection>(v(bad))), "data did not match any variant of untagged enum Selection");
  }
}

TEST(JsonDecode, Choice) {
  // The result is the 0-based position in the list, and matching is case-sensitive. With a single
  // choice the message reads "expected `a`" rather than "one of".
  EXPECT_EQ(*read_choice(Node(v(R"("move")")), {"link", "move", "copy"}), 1u);
  EXPECT_EQ(error_of(read_choice(Node(v(R"("Link")")), {"link", "move", "copy"})),
            "unknown variant `Link`, expected one of `link`, `move`, `copy`");
  EXPECT_EQ(error_of(read_choice(Node(v(R"("b")")), {"a"})), "unknown variant `b`, expected `a`");
}

TEST(JsonDecode, ArrayForm) {
  auto read_disk = [](std::string_view text) -> Result<Disk> {
    Disk d;
    ObjectReader r("struct Disk");
    // accept_array_form maps array positions onto members in declaration order. Trailing optional
    // members may be left out. An empty array lacks the required path and reports the full count
    // of 3, and a fourth element is one too many.
    r.accept_array_form().required("path", d.path).optional("label", d.label).optional("readOnly", d.read_only);
    auto value = v(text);
    if (auto ok = r.read(Node(value)); !ok) return std::unexpected(ok.error());
    return d;
  };
  EXPECT_EQ(*read_disk(R"(["/a", "x", true])"), (Disk{"/a", "x", true}));
  EXPECT_EQ(*read_disk(R"(["/a"])"), (Disk{"/a", std::nullopt, false}));
  EXPECT_EQ(error_of(read_disk("[]")), "invalid length 0, expected struct Disk with 3 elements");
  EXPECT_EQ(error_of(read_disk(R"(["/a", null, false, 1])")), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of(read_disk("[1]")), "invalid type: integer `1`, expected a string");
  // Without the array form an array is a type error.
  EXPECT_EQ(error_of(decode<Disk>(v(R"(["/a"])"))), "invalid type: sequence, expected struct Disk");
}

TEST(JsonDecode, EqualityIgnoresMemberOrder) {
  // equal compares by value: member order is ignored but array order is not, 2 equals 2.0, and a
  // null member differs from an absent one.
  EXPECT_TRUE(equal(v(R"({"a": 1, "b": [1, 2]})"), v(R"({"b": [1, 2], "a": 1})")));
  EXPECT_FALSE(equal(v("[1, 2]"), v("[2, 1]")));
  EXPECT_TRUE(equal(v("2"), v("2.0")));
  EXPECT_TRUE(equal(v("-3"), v("-3")));
  EXPECT_FALSE(equal(v(R"({"a": null})"), v("{}")));
  EXPECT_FALSE(equal(v("1"), v("\"1\"")));
  // Large objects: any member order, every member compared.
  std::string forward = "{";
  std::string backward = "{";
  // 300 members in opposite orders, so the comparison has to match members by name across a large
  // object.
  for (int i = 0; i < 300; ++i) {
    forward += (i ? ", " : "") + ("\"k" + std::to_string(i) + "\": " + std::to_string(i));
    backward += (i ? ", " : "") + ("\"k" + std::to_string(299 - i) + "\": " + std::to_string(299 - i));
  }
  EXPECT_TRUE(equal(v(forward + "}"), v(backward + "}")));
  // The extra member k300 alone makes the two differ.
  EXPECT_FALSE(equal(v(forward + "}"), v(backward + ", \"k300\": 1}")));
  std::string changed = backward;
  // 11 is the length of "k150": 150 including its quotes. It is replaced by a text of the same
  // length whose value differs by one.
  changed.replace(changed.find("\"k150\": 150"), 11, "\"k150\": 151");
  EXPECT_FALSE(equal(v(forward + "}"), v(changed + "}")));
  std::string renamed = backward;
  // 6 is the length of the quoted key, so only the name changes and the value stays 150.
  renamed.replace(renamed.find("\"k150\""), 6, "\"k999\"");
  EXPECT_FALSE(equal(v(forward + "}"), v(renamed + "}")));
}

TEST(JsonValue, AsU32TakesOnlyIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // Only integer tokens from 0 to 4294967295 are accepted; 1.0, strings, booleans and null all
  // give nullopt.
  const Case cases[] = {
      {"0", 0u},          {"7", 7u},        {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"1.0", std::nullopt}, {"\"1\"", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(as_u32(v(c.text)), c.expected);
  }
  EXPECT_EQ(as_u32(Value(3)), 3u);  // a signed integer made in memory
  // A negative integer built in memory is refused just as "-1" from text is.
  EXPECT_EQ(as_u32(Value(-3)), std::nullopt);
}

}  // namespace
}  // namespace mrvn::json
