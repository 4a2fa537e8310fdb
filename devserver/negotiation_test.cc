/*
 * Table-driven checks of how an Accept header turns into an output format. The first test runs
 * NegotiateOutput, which can fail, and compares either the error's status code or the format and
 * conversion it returned. The second runs NegotiateStatusOutput, which has no error to return, and
 * compares the format alone. Each row stands by itself.
 */
#include "devserver/negotiation.h"

#include <gtest/gtest.h>

#include "devserver/api_status.h"

namespace trelvix::devserver {
namespace {

// The order of the clauses: q first (an unreadable q is 0, and q=0 still counts), then
// concrete types before wildcards; what fits first wins.
TEST(NegotiateOutputTest, ClauseOrder) {
  struct Case {
    const char* accept;
    int code;  // 0: negotiated
    MediaFormat format;
    const char* as;
  } cases[] = {
      {"", 0, MediaFormat::kJson, ""},
      {"application/yaml;q=0.5, */*;q=0.9", 0, MediaFormat::kJson, ""},
      {"*/*;q=0.5, application/yaml;q=0.5", 0, MediaFormat::kYaml, ""},
      {"application/*, application/yaml", 0, MediaFormat::kYaml, ""},
      {"application/json;q=abc, application/yaml", 0, MediaFormat::kYaml, ""},
      {"application/json;q= 1, application/yaml;q=0.1", 0, MediaFormat::kYaml, ""},
      {"application/yaml;q=0", 0, MediaFormat::kYaml, ""},
      {" application/yaml ; q=0.9 , text/plain", 0, MediaFormat::kYaml, ""},
      {"Application/JSON", 406, MediaFormat::kJson, ""},
      {"application/json/x, application", 406, MediaFormat::kJson, ""},
      {"application/json;as=PartialObjectMetadata;g=meta.k8s.io", 406, MediaFormat::kJson, ""},
      {"application/json;as=Table;g=meta.k8s.io;v=v1", 406, MediaFormat::kJson, ""},
      {"application/yaml;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1", 0, MediaFormat::kYaml,
       "PartialObjectMetadataList"},
      {"application/json;stream=watch;as=PartialObjectMetadata;g=meta.k8s.io;v=v1beta1", 0,
       MediaFormat::kJson, "PartialObjectMetadata"},
  };
  // In the row with `q= 1` the blank makes the q unreadable, so JSON counts as 0 and YAML wins
  // with 0.1; a lone `application/yaml;q=0` is still served.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    auto media = NegotiateOutput(c.accept);
    // A refused row ends here: `media` holds no value to look at, and the row's format and as are
    // only fillers.
    if (c.code != 0) {
      ASSERT_FALSE(media);
      EXPECT_EQ(StatusOf(media.error()).code, c.code);
      continue;
    }
    ASSERT_TRUE(media) << media.error().What();
    EXPECT_EQ(media->format, c.format);
    EXPECT_EQ(media->as, c.as);
  }
}

// Failures are written without conversions, in YAML only when YAML is what fits first.
TEST(NegotiateOutputTest, StatusAnswers) {
  struct Case {
    const char* accept;
    MediaFormat format;
  } cases[] = {
      {"application/yaml", MediaFormat::kYaml},
      {"application/yaml;as=PartialObjectMetadata;g=meta.k8s.io;v=v1, application/json",
       MediaFormat::kJson},
      {"application/vnd.kubernetes.protobuf, application/yaml", MediaFormat::kJson},
      {"text/html", MediaFormat::kJson},
  };
  // The failure text carries the header, since these rows have no SCOPED_TRACE.
  for (const auto& c : cases)
    EXPECT_EQ(NegotiateStatusOutput(c.accept).format, c.format) << c.accept;
}

}  // namespace
}  // namespace trelvix::devserver
