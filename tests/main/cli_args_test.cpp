/*
 * Table-driven tests fix the exact behaviour of the worker's command-line helpers. They cover how
 * a flag's value is found in the separate or the equals form, which controller URLs count as a
 * bare authority, the option grammar of the install-manifest subcommand, and how refused flags are
 * matched. Each case passes an argument vector or URL to one function and compares its exact
 * result or its full error text.
 */
#include "main/cli_args.hpp"

#include <gtest/gtest.h>

namespace mrvn::cli {
namespace {

using Args = std::vector<std::string>;

// Only the first occurrence counts, whichever form it uses. A flag that is the last argument
// yields no value. The next argument is taken verbatim, even when it starts with dashes or carries
// spaces.
TEST(CliFlagValue, FirstOccurrenceOfEitherFormWins) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"separate value", {"enroll", "--controller", "wss://h:8443"}, "wss://h:8443"},
      {"equals form", {"enroll", "--controller=wss://h:8443"}, "wss://h:8443"},
      {"last argument", {"enroll", "--controller"}, std::nullopt},
      {"value looks like a flag", {"--controller", "--token"}, "--token"},
      {"equals form first", {"--controller=a", "--controller", "b"}, "a"},
      {"separate form first", {"--controller", "b", "--controller=a"}, "b"},
      {"absent", {"enroll"}, std::nullopt},
      {"value not trimmed", {"--token", " t "}, " t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case queries --controller except the untrimmed one, which is picked out by its name,
    // so renaming that case changes which flag it tests.
    const std::string flag = std::string(c.name) == "value not trimmed" ? "--token" : "--controller";
    EXPECT_EQ(cli_flag_value(c.args, flag), c.expected);
  }
}

TEST(ValidateControllerAuthority, AcceptsAuthoritiesOnly) {
  // Accepted forms include a bare host:port with no scheme, surrounding spaces with a trailing
  // slash, a bracketed IPv6 host, and the exact /ws/worker path.
  const char* accepted[] = {"wss://h:8443", "wss://h:8443/ws/worker", "h:8443", " https://h:8443/ ", "ws://[::1]:1"};
  for (const char* url : accepted) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(validate_controller_authority(url).has_value());
  }
  auto path = validate_controller_authority("wss://h:8443/api");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(),
            "config: controller URL wss://h:8443/api carries a path (/api) — expected authority only "
            "(scheme://host:port; the worker adds /ws/worker itself)");
  auto query = validate_controller_authority("wss://h:8443?x=1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().to_string(),
            "config: controller URL wss://h:8443?x=1 carries a query/fragment — expected authority only "
            "(scheme://host:port; the worker adds /ws/worker itself)");
  // Only /ws/worker exactly is tolerated; with a trailing slash it is rejected like any other
  // path.
  EXPECT_FALSE(validate_controller_authority("wss://h:8443/ws/worker/"));
}

TEST(InstallManifestArgs, Grammar) {
  // Empty items in the comma-separated --own-env list are dropped, but spaces inside an item
  // survive, so ' B' keeps its leading space.
  auto ok = parse_install_manifest_args({"--from", "a.json", "--own-env", ",,A, B,", "--reset"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->from, "a.json");
  EXPECT_EQ(ok->own_env, (std::vector<std::string>{"A", " B"}));
  EXPECT_TRUE(ok->reset);

  // A trailing --from with nothing after it fails the whole parse, even though an earlier --from
  // already gave a value.
  auto trailing_from = parse_install_manifest_args({"--from", "a", "--reset", "--from"});
  ASSERT_FALSE(trailing_from);
  EXPECT_EQ(trailing_from.error().to_string(), "config: install-manifest needs --from <rendered manifest>");

  // The equals form is not part of this grammar and is reported as an unknown option.
  auto equals_form = parse_install_manifest_args({"--from=a"});
  ASSERT_FALSE(equals_form);
  EXPECT_EQ(equals_form.error().to_string(),
            "config: unknown install-manifest option '--from=a' (expected: --from <file> [--own-env K1,K2] [--reset])");

  // A later --own-env with no value is accepted and empties the list set before it, so here the
  // last occurrence wins, unlike cli_flag_value.
  auto later_own_env = parse_install_manifest_args({"--from", "a", "--own-env", "A", "--own-env"});
  ASSERT_TRUE(later_own_env);
  EXPECT_TRUE(later_own_env->own_env.empty());
}

TEST(RefusedFlags, ExactMatchOnlyInArgumentOrder) {
  // Arguments are checked in order and the first refused flag is the one reported, so --no-verify
  // is named although --insecure follows it.
  EXPECT_EQ(refused_flag_line({"enroll", "--no-verify", "--insecure"}),
            "[worker] refused: --no-verify does not exist. The worker↔controller channel is always wss+mTLS with an "
            "SPKI-pinned CA — there is no degraded mode (D11).\n");
  // Matching is exact, so an equals-suffixed spelling is not refused.
  EXPECT_FALSE(refused_flag_line({"enroll", "--insecure=1"}));
}

}  // namespace
}  // namespace mrvn::cli
