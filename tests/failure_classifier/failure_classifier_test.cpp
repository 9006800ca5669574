/*
 * Tests pattern id validation, rule list validation, classify_engine_failure and failure_excerpt,
 * mostly as tables of cases. Ids may start with a digit but not with '-' or '_', may contain dots
 * and underscores, must not contain upper case letters, spaces or slashes, and must be 1 to 64
 * characters long. A list is checked for more than 32 entries before anything else, then entry by
 * entry, and the first bad index is reported. Classification tries the rules in list order,
 * case-insensitively, skips unusable rules and gives up on rules after the 32nd. Only then does it
 * fall back to builtin out-of-memory matches, returning the trimmed matching line as the excerpt.
 */
#include "failure_classifier/failure_classifier.hpp"

#include <gtest/gtest.h>

namespace mrvn::failure_classifier {
namespace {

// Defaults the class to ModelLoad so that cases name a class only where it matters.
FailurePattern rule(std::string id, std::string pattern, FailureClass c = FailureClass::ModelLoad) {
  return FailurePattern{std::move(id), c, std::move(pattern)};
}

TEST(FailurePatternId, Validity) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"cuda.oom_1", true}, {"0abc", true},          {"-x", false},           {"_x", false},
      {"Upper", false},     {"", false},              {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"a b", false},       {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_failure_pattern_id(c.id), c.valid);
  }
}

TEST(ValidateFailurePatterns, FirstProblemWins) {
  struct Case {
    std::string_view name;
    std::vector<FailurePattern> rules;
    std::optional<std::string> error;
  };
  // Each of these 33 rules also has a bad id and an empty pattern, yet the expected error is the
  // count, so the count is checked first.
  std::vector<FailurePattern> many(33, rule("BAD ID", ""));
  std::vector<FailurePattern> thirty_two;
  // Exactly 32 rules is the largest list that passes.
  for (int i = 0; i < 32; ++i) thirty_two.push_back(rule("r" + std::to_string(i), "x"));
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"32 valid rules", thirty_two, std::nullopt},
      {"33 rules whatever they hold", many, "failurePatterns exceeds 32 entries"},
      {"invalid id", {rule("ok", "a"), rule("-x", "a")}, "failurePatterns[1] has an invalid id"},
      {"duplicate id", {rule("a", "x"), rule("b", "y"), rule("a", "z")}, "failurePatterns[2] duplicates id a"},
      {"empty pattern", {rule("a", "")}, "failurePatterns[0] has an invalid length"},
      {"long pattern", {rule("a", std::string(513, 'x'))}, "failurePatterns[0] has an invalid length"},
      {"512-byte pattern", {rule("a", std::string(512, 'x'))}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_failure_patterns(c.rules), c.error);
  }
  // An unclosed group does not compile. Only the prefix of the message is fixed, and the detail
  // after it is only required to be non-empty.
  auto bad = validate_failure_patterns({rule("a", "(unclosed")});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("failurePatterns[0] is invalid: ")) << *bad;
  EXPECT_GT(bad->size(), std::string_view("failurePatterns[0] is invalid: ").size());
}

TEST(ClassifyEngineFailure, RulesThenBuiltin) {
  // The middle line has two leading and two trailing spaces, and the expected excerpts show they
  // are trimmed away.
  const std::string log = "loading weights\n  torch: CUDA OUT OF MEMORY while allocating  \nexiting\n";
  struct Case {
    std::string_view name;
    std::vector<FailurePattern> rules;
    std::string text;
    std::optional<FailureMatch> match;
  };
  const Case cases[] = {
      {"rule ignores case", {rule("oom", "out of memory", FailureClass::Oom)}, log,
       FailureMatch{"torch: CUDA OUT OF MEMORY while allocating", "oom", FailureClass::Oom}},
      {"first matching rule wins even if a later rule matches earlier",
       {rule("late", "exiting", FailureClass::EngineArg), rule("early", "loading", FailureClass::ModelLoad)}, log,
       FailureMatch{"exiting", "late", FailureClass::EngineArg}},
      {"unusable rules are skipped",
       {rule("BAD", "loading"), rule("a", "(unclosed"), rule("b", ""), rule("c", "weights", FailureClass::ModelLoad)},
       log, FailureMatch{"loading weights", "c", FailureClass::ModelLoad}},
      {"builtin rule without rules", {}, "x\nran out of memory here\n",
       FailureMatch{"ran out of memory here", std::nullopt, FailureClass::Oom}},
      {"builtin gpu memory", {}, "Out of GPU memory", FailureMatch{"Out of GPU memory", std::nullopt, FailureClass::Oom}},
      {"builtin oom word", {}, "killed (OOM)", FailureMatch{"killed (OOM)", std::nullopt, FailureClass::Oom}},
      {"OutOfMemoryError is not a whole word", {}, "torch.OutOfMemoryError: boom", std::nullopt},
      {"nothing matches", {rule("a", "zzz")}, "all fine", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_engine_failure(c.rules, c.text), c.match);
  }
}

// The 33rd rule would match "fine" but is never tried, so the result is no match.
TEST(ClassifyEngineFailure, OnlyFirst32RulesAreTried) {
  std::vector<FailurePattern> rules;
  for (int i = 0; i < 32; ++i) rules.push_back(rule("r" + std::to_string(i), "nomatch"));
  rules.push_back(rule("late", "fine"));
  EXPECT_EQ(classify_engine_failure(rules, "fine"), std::nullopt);
}

// 400 two-byte characters make 800 bytes. The excerpt keeps the first 300 characters, which is 600
// bytes, so the cut falls between characters.
TEST(FailureExcerpt, LongLineIsCutFromItsStartInCharacters) {
  std::string line;
  for (int i = 0; i < 400; ++i) line += "\xC3\xA9";  // two bytes, one character
  const std::string text = "first\n   " + line + " out of memory\nlast";
  auto m = classify_engine_failure({}, text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->excerpt, line.substr(0, 600));
  // failure_excerpt returns the line holding the given byte offset. Offset 2 in "a\n\nb" falls on
  // the empty middle line, and offset 3, the end of "a\nb", gives the last line "b".
  EXPECT_EQ(failure_excerpt("abc", 0), "abc");
  EXPECT_EQ(failure_excerpt("a\n\nb", 2), "");
  EXPECT_EQ(failure_excerpt("a\nb", 3), "b");
}

}  // namespace
}  // namespace mrvn::failure_classifier
