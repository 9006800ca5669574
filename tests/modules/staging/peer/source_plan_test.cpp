/*
 * Tests that decoding a model source plan from JSON accepts every kind of source, and that each
 * malformed shape is refused with an error text naming the member or value at fault. error_of
 * turns a decode result into either the word "decoded" or the error text. That lets the
 * table-driven test check both the failure and its message with plain string searches.
 */
#include "modules/staging/source_plan.hpp"

#include <gtest/gtest.h>

namespace mrvn::staging {
namespace {

// Returns the word "decoded" on success, so a caller can tell a successful decode apart from any
// error text.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::decode_text<T>(text);
  return r ? std::string("decoded") : r.error().to_string();
}

TEST(SourcePlan, DecodesEveryKindOfSource) {
  // The size is the largest unsigned 64-bit value, which checks that sizeBytes decodes without
  // overflow. The sources vary key order, give origin an unknown member (extra), and include a
  // peer both with and without its optional source member.
  auto plan = json::decode_text<ModelSourcePlan>(R"({"files":[{"relPath":"a/b.bin","sizeBytes":18446744073709551615,
    "integrity":{"algorithm":"git-blob-sha1","digest":"ab"},
    "sources":[{"kind":"origin","extra":1},{"baseUrl":"http://p","grant":"g","kind":"peer"},
               {"kind":"peer","baseUrl":"http://q","grant":"h","source":"node-2"},{"kind":"upstream","url":"https://u"}]}]})");
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_EQ(plan->files.size(), 1u);
  const auto& f = plan->files[0];
  EXPECT_EQ(f.sizeBytes, 18446744073709551615ull);
  EXPECT_EQ(f.integrity.algorithm, ModelFileIntegrity::Algorithm::GitBlobSha1);
  ASSERT_EQ(f.sources.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<OriginSource>(f.sources[0].value));
  // A peer with no source member decodes with source left empty instead of failing.
  EXPECT_EQ(std::get<PeerSource>(f.sources[1].value).source, std::nullopt);
  EXPECT_EQ(std::get<PeerSource>(f.sources[2].value).source, "node-2");
  EXPECT_EQ(std::get<UpstreamSource>(f.sources[3].value).url, "https://u");
  // An empty files array is still a valid plan.
  EXPECT_TRUE(json::decode_text<ModelSourcePlan>(R"({"files":[]})"));
}

TEST(SourcePlan, ShapeErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view names;
  };
  // Each case pairs a bad document with a fragment its error must contain. A missing member is
  // named in backquotes, and a wrong type or value by what was found. The algorithm cases show
  // that matching is case-sensitive, and that an unrecognised algorithm or kind names an accepted
  // value.
  const Case cases[] = {
      {R"({})", "`files`"},
      {R"({"files":null})", "null"},
      {R"({"files":[{"relPath":"a","integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})", "`sizeBytes`"},
      {R"({"files":[{"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})", "`relPath`"},
      {R"({"files":[{"relPath":"a","sizeBytes":-1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})", "-1"},
      {R"({"files":[{"relPath":"a","sizeBytes":10.0,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})", "floating point"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"md5","digest":"x"},"sources":[]}]})", "`md5`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"SHA256","digest":"x"},"sources":[]}]})", "`sha256`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256"},"sources":[]}]})", "`digest`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{}]}]})", "`kind`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"nfs"}]}]})", "`upstream`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":1}]}]})", "integer"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":["origin"]}]})", "string"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"peer","baseUrl":"u"}]}]})", "`grant`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"upstream"}]}]})", "`url`"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of<ModelSourcePlan>(c.text);
    // Both checks run for every case and print the input, so one failing case does not hide the
    // others.
    EXPECT_NE(error, "decoded") << c.text;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.text << " -> " << error;
  }
}

}  // namespace
}  // namespace mrvn::staging
