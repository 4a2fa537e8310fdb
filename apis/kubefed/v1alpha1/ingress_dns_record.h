/*
 * Models an IngressDNSRecord object and its list, along with the tables that map them to JSON. The
 * spec holds the wanted hosts and their time to live, and the status holds one entry per cluster
 * with the load-balancer state there. The small structs nest by value, so copying an object copies
 * its spec and status along with it. Each struct and its table have to change together, because
 * the table supplies the JSON keys and the omit rules.
 */
#pragma once

// The IngressDNSRecord kind: DNS records for ingress hosts, with the load-balancer status
// per cluster.

#include <string>

#include "apis/kubefed/v1alpha1/endpoint.h"
#include "platform/json/record.h"
#include "platform/kube/core/core.pb.def.h"
#include "platform/kube/meta/generated.pb.def.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/list.h"

namespace trelvix::apis::kubefed::v1alpha1 {

struct IngressDNSRecordSpec : json::JSONRecord<IngressDNSRecordSpec> {
  // Left out of the JSON when absent and also when present but empty.
  proto::List<std::string> Hosts;
  // In seconds. Zero is not written, so an explicit 0 reads the same as no value.
  TTL RecordTTL = 0;

  friend bool operator==(const IngressDNSRecordSpec&, const IngressDNSRecordSpec&) = default;
};

struct ClusterIngressDNS : json::JSONRecord<ClusterIngressDNS> {
  std::string Cluster;
  // Held by value, so it is there even when nothing is known about the cluster; it is then written
  // as an empty object.
  kube::core::v1::LoadBalancerStatus LoadBalancer;

  friend bool operator==(const ClusterIngressDNS&, const ClusterIngressDNS&) = default;
};

struct IngressDNSRecordStatus : json::JSONRecord<IngressDNSRecordStatus> {
  // The list itself may be absent, which a copy preserves, but its elements are plain records and
  // cannot be null like those of DNSEndpointSpec.
  proto::List<ClusterIngressDNS> DNS;

  friend bool operator==(const IngressDNSRecordStatus&, const IngressDNSRecordStatus&) = default;
};

// Passing the struct's own name to both bases lets their shared code work on the concrete type,
// for example to return a typed copy from DeepCopy().
struct IngressDNSRecord : json::JSONRecord<IngressDNSRecord>,
                          kube::ClientObjectImpl<IngressDNSRecord> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ObjectMeta ObjectMeta;
  IngressDNSRecordSpec Spec;
  IngressDNSRecordStatus Status;

  // Compares the four members and leaves the bases out. Extend it with each new member, or two
  // differing objects would compare equal.
  friend bool operator==(const IngressDNSRecord& a, const IngressDNSRecord& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Spec == b.Spec &&
           a.Status == b.Status;
  }
};

struct IngressDNSRecordList : json::JSONRecord<IngressDNSRecordList>,
                              kube::ListObjectImpl<IngressDNSRecordList> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ListMeta ListMeta;
  // Elements are whole objects, each with its own metadata; ListMeta above describes the list
  // only.
  proto::List<IngressDNSRecord> Items;

  friend bool operator==(const IngressDNSRecordList& a, const IngressDNSRecordList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

constexpr auto TrelvixDescribe(const IngressDNSRecordSpec*) {
  namespace p = ::trelvix::proto;
  using S = IngressDNSRecordSpec;
  // Both entries carry kOmitEmpty, so a default spec is written as {}.
  return p::MakeMessage<S>(
      "IngressDNSRecordSpec", "multiclusterdns.kubefed.io.v1alpha1.IngressDNSRecordSpec", nullptr,
      0, p::Field<&S::Hosts>{1, "Hosts", "hosts", p::kOmitEmpty, "", ""},
      p::Field<&S::RecordTTL>{2, "RecordTTL", "recordTTL", p::kOmitEmpty, "", ""});
}

constexpr auto TrelvixDescribe(const ClusterIngressDNS*) {
  namespace p = ::trelvix::proto;
  using C = ClusterIngressDNS;
  // The two entries differ in their flags: a default value drops the cluster key but keeps the
  // load balancer, giving {"loadBalancer":{}}.
  return p::MakeMessage<C>(
      "ClusterIngressDNS", "multiclusterdns.kubefed.io.v1alpha1.ClusterIngressDNS", nullptr, 0,
      p::Field<&C::Cluster>{1, "Cluster", "cluster", p::kOmitEmpty, "", ""},
      p::Field<&C::LoadBalancer>{2, "LoadBalancer", "loadBalancer", 0, "LoadBalancerStatus",
                                 "v1.LoadBalancerStatus"});
}

constexpr auto TrelvixDescribe(const IngressDNSRecordStatus*) {
  namespace p = ::trelvix::proto;
  using S = IngressDNSRecordStatus;
  // An empty status becomes {}, yet the object's own table still writes the status key around it.
  return p::MakeMessage<S>(
      "IngressDNSRecordStatus", "multiclusterdns.kubefed.io.v1alpha1.IngressDNSRecordStatus",
      nullptr, 0, p::Field<&S::DNS>{1, "DNS", "dns", p::kOmitEmpty, "ClusterIngressDNS", ""});
}

constexpr auto TrelvixDescribe(const IngressDNSRecord*) {
  namespace p = ::trelvix::proto;
  using K = IngressDNSRecord;
  // Metadata, spec and status are written even when empty: a default object gives
  // {"metadata":{"creationTimestamp":null},"spec":{},"status":{}}. Only the inlined type metadata
  // disappears when unset.
  return p::MakeMessage<K>(
      "IngressDNSRecord", "multiclusterdns.kubefed.io.v1alpha1.IngressDNSRecord", nullptr, 0,
      p::Field<&K::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&K::ObjectMeta>{2, "ObjectMeta", "metadata", p::kEmbed, "ObjectMeta",
                               "v1.ObjectMeta"},
      p::Field<&K::Spec>{3, "Spec", "spec", 0, "IngressDNSRecordSpec", ""},
      p::Field<&K::Status>{4, "Status", "status", 0, "IngressDNSRecordStatus", ""});
}

constexpr auto TrelvixDescribe(const IngressDNSRecordList*) {
  namespace p = ::trelvix::proto;
  using L = IngressDNSRecordList;
  // The metadata key holds ListMeta here, not ObjectMeta, so an empty one is written as {} with no
  // creationTimestamp.
  return p::MakeMessage<L>(
      "IngressDNSRecordList", "multiclusterdns.kubefed.io.v1alpha1.IngressDNSRecordList", nullptr,
      0,
      p::Field<&L::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&L::ListMeta>{2, "ListMeta", "metadata", p::kEmbed, "ListMeta", "v1.ListMeta"},
      p::Field<&L::Items>{3, "Items", "items", 0, "IngressDNSRecord", ""});
}

}  // namespace trelvix::apis::kubefed::v1alpha1
