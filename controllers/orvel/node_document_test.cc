#include "controllers/orvel/node_document.h"

#include <gtest/gtest.h>

namespace trelvix::controllers::orvel {
namespace {

namespace ov1 = apis::orvel::v1;

ov1::InstanceDivozStructured Instance(std::string_view json) {
  ov1::InstanceDivozStructured i;
  auto r = i.UnmarshalJSON(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return i;
}

// The document of node `n` of cluster `c`.
std::string Doc(const ov1::InstanceDivozStructured& i, size_t c, size_t n) {
  const auto& cluster = *i.Clusters[c];
  auto doc = calcContents(i, cluster, *cluster.Nodes[n]);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().What());
  return doc ? *doc : "";
}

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
  EXPECT_NE(
      d2.find(
          "\n    labels:\n        only2: \"y\"\n        shared: inst\n        team: a\n    limits"),
      std::string::npos)
      << d2;
  EXPECT_NE(d1.find("    flags:\n        f: 1e+06\n"), std::string::npos) << d1;
  EXPECT_NE(d1.find("        n3.x:\n            fqdn: n3.x\n"), std::string::npos) << d1;
  EXPECT_NE(d1.find("    instance: {}\n"), std::string::npos);
  EXPECT_NE(d1.find("    limits: {}\n"), std::string::npos);
  EXPECT_NE(d1.find("\n\nbad: 1\nk: null\n"), std::string::npos) << d1;
  EXPECT_NE(d2.find("\n\nbad: 1\nk: inst\n"), std::string::npos) << d2;
}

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
  EXPECT_NE(d.find("        same:\n            actual: b\n            fqdn: same\n            uid: "
                   "second\n"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("endpoints"), std::string::npos);
  EXPECT_TRUE(d.ends_with("    uid: first\n\n")) << d;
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
      auto& meta = i.Clusters[0]->Nodes[1]->DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
      meta.Flags.Ensure().insert_or_assign("x", proto::RawJSON("{bad"));
    }
    size_t documents = 0, failures = 0;
    for (const auto& cluster : i.Clusters) {
      if (!cluster) continue;
      ClusterDocuments docs(i, *cluster);
      for (const auto& node : cluster->Nodes) {
        if (!node || node->GetActual().empty()) continue;
        auto want = calcContents(i, *cluster, *node);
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
    EXPECT_EQ(documents == 0, c.fails);
    EXPECT_EQ(failures > 0, c.fails);
  }
}

}  // namespace
}  // namespace trelvix::controllers::orvel
