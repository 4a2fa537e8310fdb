/*
 * Pins the exact text of node documents for small hand-written clusters, then checks that the same
 * document comes out whichever way it is made. The first tests parse a JSON instance with
 * Instance, render one node through Doc and look for fragments of YAML in the result. The later
 * ones give larger and odder records to calcContents, to one ClusterDocuments shared by a whole
 * cluster and to the JSON way, and compare text or error. One more test compares the generic YAML
 * values underneath. Records and Shared build the inputs, and typed edits add values that no JSON
 * text could carry.
 */
#include "controllers/orvel/node_document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "apis/orvel/v1/divoz.pb.def.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/from_record.h"

namespace trelvix::controllers::orvel {
namespace {

namespace ov1 = apis::orvel::v1;

// A parse failure is recorded without ending the test, so a mistake in a literal shows as the
// parser's own error ahead of the mismatches it causes.
ov1::InstanceDivozStructured Instance(std::string_view json) {
  ov1::InstanceDivozStructured i;
  auto r = i.UnmarshalJSON(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return i;
}

// The document of node `n` of cluster `c`.
std::string Doc(const ov1::InstanceDivozStructured& i, size_t c, size_t n) {
  // Neither pointer is checked for null, so c and n must name entries that exist. In
  // LevelsMergeWithoutLeakingBetweenNodes, for example, node 3 is null and must not be asked for.
  const auto& cluster = *i.Clusters[c];
  auto doc = calcContents(i, cluster, *cluster.Nodes[n]);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().What());
  // A failed document becomes an empty string. The failure is already recorded by then, so a
  // caller's check that some text is absent cannot hide it.
  return doc ? *doc : "";
}

// The whole text is compared, which fixes key order, indentation and quoting as well as content.
// Labels of the instance and the cluster end up in one map, the string "2" keeps its quotes while
// the port is a plain number, and raw values follow a blank line as top-level keys.
TEST(NodeDocument, WorkedExample) {
  const auto i = Instance(R"({
    "actual": "inst-a", "uid": "u-1", "labels": {"team": "a"},
    "clusters": [{
      "name": "db", "actual": "inst-a-db", "uid": "u-2", "labels": {"tier": "db"},
      "limits": {"cpu": "2"},
      "nodes": [{
        "actual": "inst-a-db-0", "uid": "u-3", "ip": "10.0.0.5", "fqdn": "db-0", "ready": true,
        "ports": [{"name": "ssh", "protocol": "TCP", "port": 22}],
        "raw": {"profile::db::size": 10}
      }]
    }]
  })");
  // The entry under `nodes` is a shorter view of the same node: it repeats actual, fqdn, ip, ready
  // and uid, but neither the ports nor the raw values.
  EXPECT_EQ(Doc(i, 0, 0),
            "orvel::v1::node:\n"
            "    actual: inst-a-db-0\n"
            "    cluster:\n"
            "        actual: inst-a-db\n"
            "        name: db\n"
            "        uid: u-2\n"
            "    fqdn: db-0\n"
            "    instance:\n"
            "        actual: inst-a\n"
            "        uid: u-1\n"
            "    ip: 10.0.0.5\n"
            "    labels:\n"
            "        team: a\n"
            "        tier: db\n"
            "    limits:\n"
            "        cpu: \"2\"\n"
            "    nodes:\n"
            "        db-0:\n"
            "            actual: inst-a-db-0\n"
            "            fqdn: db-0\n"
            "            ip: 10.0.0.5\n"
            "            ready: true\n"
            "            uid: u-3\n"
            "    ports:\n"
            "        ssh:\n"
            "            name: ssh\n"
            "            port: 22\n"
            "            protocol: TCP\n"
            "    ready: true\n"
            "    uid: u-3\n"
            "\n"
            "profile::db::size: 10\n");
}

// An empty label does not replace a value from a level above, so `shared` stays `inst`, but it is
// kept where no level above has the key, as with `only1`.
TEST(NodeDocument, LevelsMergeWithoutLeakingBetweenNodes) {
  const auto i = Instance(R"({
    "labels": {"team": "a", "shared": "inst"},
    "flags": {"f": 1000000},
    "clusters": [{
      "name": "c",
      "nodes": [
        {"actual": "n1", "fqdn": "n1.x", "labels": {"shared": "", "only1": ""}, "raw": {"k": null}},
        {"actual": "n2", "fqdn": "n2.x", "labels": {"only2": "y"}},
        {"fqdn": "n3.x"},
        null
      ]
    }],
    "raw": {"k": "inst", "bad": 1}
  })");
  const ov1::InstanceDivozStructured before = i;
  const std::string d1 = Doc(i, 0, 0);
  const std::string d2 = Doc(i, 0, 1);
  EXPECT_EQ(i, before);  // the object is only read
  // The merged labels hold the instance's and the node's own only; the other node's labels
  // appear only in its own entry of `nodes`.
  EXPECT_NE(
      d1.find(
          "\n    labels:\n        only1: \"\"\n        shared: inst\n        team: a\n    limits"),
      std::string::npos)
      << d1;
  // The pattern runs from `labels` on to `limits`, so a stray label such as only1 anywhere in the
  // map would break the match. The quotes round y matter because some YAML readers take a plain y
  // as a boolean.
  EXPECT_NE(
      d2.find(
          "\n    labels:\n        only2: \"y\"\n        shared: inst\n        team: a\n    limits"),
      std::string::npos)
      << d2;
  // The flag was given as the integer 1000000 but is written in floating-point style.
  EXPECT_NE(d1.find("    flags:\n        f: 1e+06\n"), std::string::npos) << d1;
  // A node without an actual name is still listed, since the entries are keyed by FQDN.
  EXPECT_NE(d1.find("        n3.x:\n            fqdn: n3.x\n"), std::string::npos) << d1;
  // The instance has neither actual nor uid here, and its key stays with an empty map rather than
  // being left out.
  EXPECT_NE(d1.find("    instance: {}\n"), std::string::npos);
  EXPECT_NE(d1.find("    limits: {}\n"), std::string::npos);
  // A null counts as a value among the raw values, unlike an empty label: the first node's null
  // replaces the instance's `inst`, while the second node has no k and keeps it.
  EXPECT_NE(d1.find("\n\nbad: 1\nk: null\n"), std::string::npos) << d1;
  EXPECT_NE(d2.find("\n\nbad: 1\nk: inst\n"), std::string::npos) << d2;
}

// An endpoint shows only in the documents of nodes among its backends. Of the five backends of
// `pub`, the two for w0 fold into one entry, `ghost` matches no node and the null is skipped,
// which leaves w0.f and w1.f.
TEST(NodeDocument, EndpointsServingTheNode) {
  const auto i = Instance(R"({
    "clusters": [{
      "name": "web",
      "nodes": [
        {"actual": "w0", "fqdn": "w0.f", "ip": "10.0.0.1", "ready": true},
        {"actual": "w1", "fqdn": "w1.f"}
      ],
      "endpoints": [
        {"name": "pub", "labels": {"e": "1"},
         "addresses": [{"ip": "192.0.2.1", "fqdn": "shop.test"}],
         "ports": [{"name": "https", "protocol": "TCP", "port": 443}],
         "backends": [{"node": "w0", "ready": true}, {"node": "w0"}, {"node": "ghost"},
                      {"node": "w1"}, null]},
        {"name": "other", "backends": [{"node": "w1"}]},
        null
      ]
    }]
  })");
  const std::string d = Doc(i, 0, 0);
  // Addresses are keyed by FQDN, ports by name and backends by the FQDN of the node they refer to.
  // The entry for w1 says ready: false although the input states no readiness for it.
  EXPECT_NE(d.find("    endpoints:\n"
                   "        pub:\n"
                   "            addresses:\n"
                   "                shop.test:\n"
                   "                    fqdn: shop.test\n"
                   "                    ip: 192.0.2.1\n"
                   "            backends:\n"
                   "                w0.f:\n"
                   "                    fqdn: w0.f\n"
                   "                    ip: 10.0.0.1\n"
                   "                    node: w0\n"
                   "                    ready: true\n"
                   "                w1.f:\n"
                   "                    fqdn: w1.f\n"
                   "                    node: w1\n"
                   "                    ready: false\n"
                   "            labels:\n"
                   "                e: \"1\"\n"
                   "            ports:\n"
                   "                https:\n"
                   "                    name: https\n"
                   "                    port: 443\n"
                   "                    protocol: TCP\n"),
            std::string::npos)
      << d;
  // Only w1 is behind `other`, so it must be missing here and present in the document of w1 below.
  EXPECT_EQ(d.find("other"), std::string::npos);
  EXPECT_EQ(d.find("ghost"), std::string::npos);
  EXPECT_TRUE(d.ends_with("uid") == false);
  const std::string d1 = Doc(i, 0, 1);
  EXPECT_NE(d1.find("        other:\n"), std::string::npos);
}

TEST(NodeDocument, DuplicatesAndEmptyRaw) {
  const auto i = Instance(R"({
    "clusters": [{"nodes": [
      {"actual": "a", "fqdn": "same", "uid": "first"},
      {"actual": "b", "fqdn": "same", "uid": "second"}
    ]}]
  })");
  const std::string d = Doc(i, 0, 0);
  // Both nodes share one FQDN and so one key under `nodes`, where the later one, b, wins even in
  // the document of a.
  EXPECT_NE(d.find("        same:\n            actual: b\n            fqdn: same\n            uid: "
                   "second\n"),
            std::string::npos)
      << d;
  // With no endpoints the key is left out altogether, whereas an empty `limits` stays as {}.
  EXPECT_EQ(d.find("endpoints"), std::string::npos);
  // The top level still describes node a itself, whatever `nodes` shows. The blank line before the
  // raw values is written even when there are none, hence the two newlines at the end.
  EXPECT_TRUE(d.ends_with("    uid: first\n\n")) << d;

  // Of two backends with one FQDN the later shows; of two endpoints with one name, the
  // later of those serving the node.
  const auto e = Instance(R"({
    "clusters": [{"nodes": [
      {"actual": "a", "fqdn": "same"}, {"actual": "b", "fqdn": "same", "ready": true}],
      "endpoints": [
        {"name": "e", "backends": [{"node": "a"}, {"node": "b"}]},
        {"name": "f", "backends": [{"node": "b"}, {"node": "a"}]},
        {"name": "g", "labels": {"k": "1"}, "backends": [{"node": "a"}]},
        {"name": "g", "labels": {"k": "2"}, "backends": [{"node": "b"}]},
        {"name": "h", "labels": {"k": "1"}, "backends": [{"node": "a"}, {"node": "b"}]},
        {"name": "h", "labels": {"k": "2"}, "backends": [{"node": "a"}]}]
    }]
  })");
  // Builds the fragment expected for one endpoint. With an empty k it stops after the node line,
  // otherwise it goes on through ready and the label. No backend in this input states ready, so
  // the expected value is the node's own: true for b, false for a.
  auto shown = [](std::string_view name, std::string_view node, std::string_view k) {
    std::string text = fmt::format(
        "        {}:\n            backends:\n                same:\n"
        "                    fqdn: same\n                    node: {}\n",
        name, node);
    if (!k.empty())
      text += fmt::format(
          "{}            labels:\n                k: \"{}\"\n",
          node == "a" ? "                    ready: false\n" : "                    ready: true\n",
          k);
    return text;
  };
  // For g each node sees the one endpoint that serves it, so a gets k 1 and b gets k 2. For h both
  // endpoints serve a, which gets the later with k 2, while b is only behind the first and gets k
  // 1.
  for (size_t n : {0, 1}) {
    SCOPED_TRACE(n);
    const std::string doc = Doc(e, 0, n);
    const char* self = n == 0 ? "a" : "b";
    EXPECT_NE(doc.find(shown("e", "b", "")), std::string::npos) << doc;
    EXPECT_NE(doc.find(shown("f", "a", "")), std::string::npos) << doc;
    EXPECT_NE(doc.find(shown("g", self, n == 0 ? "1" : "2")), std::string::npos) << doc;
    EXPECT_NE(doc.find(shown("h", self, n == 0 ? "2" : "1")), std::string::npos) << doc;
  }
}

// A pass writes the documents of a cluster through ClusterDocuments, which writes the shared
// `nodes` view once; each document must be calcContents' own, failures included.
TEST(NodeDocument, ClusterDocumentsAreCalcContents) {
  const struct {
    const char* name;
    std::string json;
    bool fails = false;  // every document: a node view of the cluster does not render
    // Makes a node view's flag invalid JSON, which only a typed edit can do.
    bool bad_flag = false;
  } cases[] = {
      {"levels and views", R"({
        "actual": "i", "uid": "u", "labels": {"team": "a"}, "raw": {"k": 1, "only": "i"},
        "clusters": [
          {"name": "c0", "limits": {"cpu": "2", "ram": "1Gi"}, "raw": {"k": 2},
           "nodes": [
             {"actual": "n0", "fqdn": "n0.x", "ip": "10.0.0.1", "ready": true,
              "labels": {"z": "", "y": "yes", "n": "1"}, "minion": "m",
              "annotations": {"note": "line one\nline two\n", "lead": "  x"},
              "flags": {"f": 1000000, "nested": {"a": [1, "b", null]}},
              "ports": [{"name": "p", "protocol": "TCP", "port": 1}], "raw": {"k": null}},
             {"actual": "n1", "fqdn": "n1.x", "settings": {"s": "日本"}},
             {"fqdn": "bare.x"},
             null,
             {"actual": "n3", "fqdn": "n1.x", "uid": "later"}
           ]},
          {"name": "c1", "nodes": [{"actual": "m0", "fqdn": "m0.x"}]}
        ]})"},
      {"endpoints", R"({"clusters": [{"name": "web", "nodes": [
          {"actual": "w0", "fqdn": "w0.f", "ready": true}, {"actual": "w1", "fqdn": "w1.f"}],
        "endpoints": [
          {"name": "pub", "labels": {"e": "1"}, "addresses": [{"ip": "192.0.2.1", "fqdn": "s.t"}],
           "ports": [{"name": "https", "protocol": "TCP", "port": 443}],
           "backends": [{"node": "w0"}, {"node": "ghost"}, {"node": "w1"}]},
          {"name": "other", "backends": [{"node": "w1"}]}]}]})"},
      {"long keys and no raw",
       R"({"clusters": [{"nodes": [{"actual": "a", "fqdn": "a", "labels": {")" +
           std::string(200, 'k') + R"(": "v"}}]}]})"},
      {"number out of range in a node view",
       R"({"clusters": [{"nodes": [{"actual": "a", "fqdn": "a"},
           {"actual": "b", "fqdn": "b", "flags": {"big": 1e999}}]}]})",
       true},
      {"invalid flag in a node view",
       R"({"clusters": [{"nodes": [{"actual": "a", "fqdn": "a"}, {"actual": "b", "fqdn": "b"}]}]})",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov1::InstanceDivozStructured i = Instance(c.json);
    if (c.bad_flag) {
      // The flag goes on the second node, yet the document of the first must fail too, because its
      // `nodes` view shows both.
      auto& meta = i.Clusters[0]->Nodes[1]->DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
      meta.Flags.Ensure().insert_or_assign("x", proto::RawJSON("{bad"));
    }
    size_t documents = 0, failures = 0;
    for (const auto& cluster : i.Clusters) {
      if (!cluster) continue;
      // One object serves every node of the cluster, so from the second document on the shared
      // views and the buffer are reused. An object per node would leave that reuse untested.
      ClusterDocuments docs(i, *cluster);
      for (const auto& node : cluster->Nodes) {
        // Nodes without an actual name are not rendered here, but bare.x still has to appear in
        // the `nodes` view of the others.
        if (!node || node->GetActual().empty()) continue;
        auto want = calcContents(i, *cluster, *node);
        // The text points into the buffer of `docs`, so it has to be compared before the next call
        // of Contents.
        auto got = docs.Contents(*node);
        ASSERT_EQ(got.has_value(), want.has_value()) << node->GetActual();
        if (want) {
          EXPECT_EQ(*got, *want) << node->GetActual();
          ++documents;
        } else {
          EXPECT_EQ(got.error().What(), want.error().What());
          ++failures;
        }
      }
    }
    // A case must go wholly one way: a failing one may not yield a single document, and any other
    // must yield at least one and no failure.
    EXPECT_EQ(documents == 0, c.fails);
    EXPECT_EQ(failures > 0, c.fails);
  }
}

// Binary mode hands the bytes over unchanged. A file that cannot be opened is recorded as a
// failure and reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strings as only a typed edit makes them: invalid UTF-8, U+2028, control characters,
// characters the JSON form escapes, and keys that read back alike.
constexpr std::string_view kOddTexts[] = {
    "bad \xff byte",
    "cut \xe2\x80",
    "line\xe2\x80\xa8sep",
    "tab\tnl\nnul",
    std::string_view("\0x", 2),
    "<a & b>",
    "\"quoted\" \\",
    "日本",
    "\xc3\xa9t\xc3\xa9",
    "",
};

// Divoz records with every kind of field the JSON form treats specially.
std::vector<std::pair<std::string, ov1::Divoz>> Records() {
  std::vector<std::pair<std::string, ov1::Divoz>> records;
  auto add = [&](std::string name, std::string_view json) {
    ov1::Divoz d;
    auto r = d.UnmarshalJSON(json);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().What());
    records.emplace_back(std::move(name), std::move(d));
  };
  // Must stay first: the odd texts below and the broken records of TypedRecordReadsAsItsJSONForm
  // are built on records.front().
  add("realistic", ReadFile(TRELVIX_SOURCE_DIR "/apis/orvel/v1/testdata/realistic.json"));
  add("empty", "{}");
  // The numbers sit at the edges where a detour through a double or a narrower integer shows: the
  // largest int64, -(2^53 + 1), which a double cannot hold, both ends of int32 for ports, and
  // 1e-400, which underflows to zero.
  add("numbers and raw forms", R"({"metadata": {"name": "n", "generation": 9223372036854775807,
      "deletionGracePeriodSeconds": -9007199254740993, "creationTimestamp": "2024-05-01T10:00:00Z",
      "deletionTimestamp": "2024-05-01T10:00:01Z"},
    "instance": {"flags": {"neg0": -0, "negf": -0.0, "exp": 1E2, "tiny": 1e-400, "big": 12345678901234567890,
                           "frac": 0.1, "esc": "\u00e9\ud800x\u2028<&>", "ws": [ 1 , { "a" : null } ],
                           "t": true, "s": "1"},
                 "limits": {"cpu": "500m", "ram": "1.5Gi", "rootfs": "0"},
                 "clusters": [null, {"name": "c", "nodes": [null, {"actual": "a", "ports": [
                   {"name": "p", "port": -2147483648}, {"name": "q", "port": 2147483647}, null]}],
                   "endpoints": [{"name": "e", "backends": [null, {"node": "a"}]}]}]}})");
  // A copy rather than a reference, since adding to the vector can move its elements.
  ov1::Divoz odd = records.front().second;
  auto& meta = odd.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
  for (std::string_view t : kOddTexts) {
    meta.Labels.Ensure().insert_or_assign(t, std::string(t));
    // The byte 0xfe never occurs in valid UTF-8, so every annotation key is invalid, even the one
    // made from the empty text.
    meta.Annotations.Ensure().insert_or_assign(std::string(t) + "\xfe", std::string(t));
  }
  meta.Actual = std::string(kOddTexts[0]);
  records.emplace_back("odd texts", std::move(odd));
  return records;
}

// The generic value made from the typed fields is the one the JSON form reads back as,
// failures included.
TEST(GenericValue, TypedRecordReadsAsItsJSONForm) {
  auto records = Records();
  ov1::Divoz bad_raw = records.front().second;
  bad_raw.Instance.DivozRuntimeMetaWithRaw.Raw.Ensure().insert_or_assign("x",
                                                                         proto::RawJSON("{bad"));
  records.emplace_back("invalid raw", std::move(bad_raw));
  ov1::Divoz big = records.front().second;
  // This is well-formed JSON whose number is too large for a double, whereas "{bad" above is not
  // JSON at all, so the two cover different reasons to fail.
  big.Instance.DivozRuntimeMetaWithRaw.Raw.Ensure().insert_or_assign("x", proto::RawJSON("1e999"));
  records.emplace_back("raw out of range", std::move(big));
  for (const auto& [name, d] : records) {
    SCOPED_TRACE(name);
    Result<yaml::Value> direct = yaml::ValueOfRecord(d);
    Result<std::string> json = d.MarshalJSON();
    // An error of MarshalJSON is carried over, so a record that cannot be written and one that
    // cannot be read back both count as a failure of the JSON form.
    Result<yaml::Value> read = json ? yaml::ParseJSON(*json) : std::unexpected(json.error());
    // Only whether both ways succeed is compared here, not their error texts.
    ASSERT_EQ(direct.has_value(), read.has_value()) << (json ? *json : json.error().What());
    if (read) {
      EXPECT_EQ(yaml::Emit(*direct), yaml::Emit(*read)) << *json;
    }
  }
}

// One instance of one cluster of `n` nodes, all behind one endpoint and half behind each of
// two shards: the shape whose documents share the most.
std::string Shared(int n) {
  std::string nodes, all, shards[2];
  for (int i = 0; i < n; ++i) {
    // For n = 3 the nodes come as n3, n2, n1, so a view that kept the input order instead of
    // sorting its keys would differ.
    const std::string s = std::to_string(n - i);  // FQDNs out of order
    nodes += (i ? "," : "") +
             (R"({"actual":"n)" + s + R"(","fqdn":"n)" + s + R"(.x","ip":"10.0.0.)" + s +
              R"(","ready":)" + (i % 2 ? "true" : "false") + R"(,"flags":{"i":)" + s + "}}");
    all += (i ? "," : "") + (R"({"node":"n)" + s + R"("})");
    // For n = 3 the first shard gets n3 and n1 and the second gets n2. For n = 1 the second stays
    // empty, which gives an endpoint without backends.
    std::string& shard = shards[i % 2];
    shard += (shard.empty() ? "" : ",") + (R"({"node":"n)" + s + R"("})");
  }
  // The duplicates are deliberate: address z comes twice, and a second `all` serves only n1,
  // listed twice. The document of n1 must therefore show the second `all` and the other nodes the
  // first, so a shared view cannot be picked by endpoint name alone.
  return R"({"actual":"i","clusters":[{"name":"c","nodes":[)" + nodes + R"(],"endpoints":[
    {"name":"all","addresses":[{"fqdn":"z"},{"fqdn":"a"},{"fqdn":"z","ip":"1"}],"backends":[)" +
         all + R"(]},{"name":"s0","backends":[)" + shards[0] + R"(]},{"name":"s1","backends":[)" +
         shards[1] +
         R"(]},{"name":"all","labels":{"second":"y"},"backends":[{"node":"n1"},{"node":"n1"}]},
    {"name":"none"}]}]})";
}

// Every document made from the typed record, with the shared parts made once per cluster,
// is the one the merged record's JSON form gives, errors included.
TEST(NodeDocument, DirectDocumentsAreTheJSONForms) {
  std::vector<std::pair<std::string, ov1::InstanceDivozStructured>> cases;
  for (auto& [name, d] : Records()) cases.emplace_back(name, d.Instance);
  cases.emplace_back("shared views", Instance(Shared(40)));
  cases.emplace_back("one node", Instance(Shared(1)));
  ov1::InstanceDivozStructured odd = Instance(Shared(6));
  for (auto& node : odd.Clusters[0]->Nodes) {
    auto& meta = node->DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
    for (std::string_view t : kOddTexts) meta.Labels.Ensure().insert_or_assign(t, std::string(t));
  }
  // FQDNs that read back alike, and an endpoint name with an invalid byte.
  odd.Clusters[0]->Nodes[0]->NodeStatus.EndpointAddress.FQDN = "dup\xff";
  // The two names differ as bytes but become one key once read back from JSON, so the direct way
  // has to keep the same one of the two nodes.
  odd.Clusters[0]->Nodes[1]->NodeStatus.EndpointAddress.FQDN = "dup\xfe";
  odd.Clusters[0]->Endpoints[1]->Name = "s\xff";
  cases.emplace_back("odd texts", std::move(odd));
  ov1::InstanceDivozStructured bad = Instance(Shared(3));
  // Endpoint 2 is s1, which serves only n2 of the three nodes, so the bad flag lies in an endpoint
  // that n3 and n1 are not behind.
  bad.Clusters[0]->Endpoints[2]->DivozMeta.Flags.Ensure().insert_or_assign("x",
                                                                           proto::RawJSON("[1,"));
  cases.emplace_back("invalid flag of an endpoint", std::move(bad));
  size_t documents = 0, failures = 0;
  for (const auto& [name, i] : cases) {
    SCOPED_TRACE(name);
    for (const auto& cluster : i.Clusters) {
      if (!cluster) continue;
      ClusterDocuments docs(i, *cluster);
      for (const auto& node : cluster->Nodes) {
        // Nodes without an actual name are compared here as well; only null entries are passed
        // over.
        if (!node) continue;
        auto want = calcContentsByJSON(i, *cluster, *node);
        Result<std::string_view> text = docs.Contents(*node);
        // Copies the text out of the buffer of `docs`, so that it can stand beside the result of
        // calcContents in one list.
        Result<std::string> in_pass =
            text ? Result<std::string>(std::string(*text)) : std::unexpected(text.error());
        for (const auto& got : {calcContents(i, *cluster, *node), in_pass}) {
          ASSERT_EQ(got.has_value(), want.has_value()) << node->GetActual();
          if (want) {
            EXPECT_EQ(*got, *want) << node->GetActual();
          } else {
            EXPECT_EQ(got.error().What(), want.error().What());
          }
        }
        ++(want ? documents : failures);
      }
    }
  }
  // The 40 nodes of "shared views" alone do not reach this bound, so other cases must render too.
  // Together with the next check it keeps the test from passing without having compared both
  // outcomes.
  EXPECT_GT(documents, 40u);
  EXPECT_GT(failures, 0u);

  // A node that is not one of its cluster's: no `nodes` view at all.
  const auto lone = Instance(R"({"clusters": [{"name": "empty"}, {"nodes": [{"actual": "x"}]}]})");
  const auto& stray = *lone.Clusters[1]->Nodes[0];
  // The node belongs to the second cluster but is rendered against the first, which has no nodes.
  auto want = calcContentsByJSON(lone, *lone.Clusters[0], stray);
  auto got = calcContents(lone, *lone.Clusters[0], stray);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(got->find("nodes"), std::string::npos) << *got;
}

}  // namespace
}  // namespace trelvix::controllers::orvel
