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

}  // namespace
}  // namespace trelvix::controllers::orvel
