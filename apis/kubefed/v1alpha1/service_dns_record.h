/*
 * Models a ServiceDNSRecord object and its list, plus the tables that map them to JSON. The spec
 * names a domain by reference and sets how the service's records are formed, while the status
 * reports the domain and one entry per cluster. Structs nest by value, and the lists within them
 * can be absent as well as empty. The flags in the tables decide which fields vanish when empty,
 * so changing a flag changes the JSON that other programs see.
 */
#pragma once

// The ServiceDNSRecord kind: DNS records for a service under a referenced domain, with the
// load-balancer status, zones and region per cluster.

#include <string>

#include "apis/kubefed/v1alpha1/endpoint.h"
#include "platform/json/record.h"
#include "platform/kube/core/core.pb.def.h"
#include "platform/kube/meta/generated.pb.def.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/list.h"

namespace trelvix::apis::kubefed::v1alpha1 {

struct ServiceDNSRecordSpec : json::JSONRecord<ServiceDNSRecordSpec> {
  // Written also when empty.
  std::string DomainRef;
  // In seconds, using the alias shared with Endpoint. Zero is dropped from the JSON, so it cannot
  // be told from an unset value.
  TTL RecordTTL = 0;
  std::string DNSPrefix;
  std::string ExternalName;
  // Only true is written. A false flag is left out, and a document without the key leaves this
  // default in place.
  bool AllowServiceWithoutEndpoints = false;

  friend bool operator==(const ServiceDNSRecordSpec&, const ServiceDNSRecordSpec&) = default;
};

// Holds the state of one cluster; the status below keeps a list of these.
struct ClusterDNS : json::JSONRecord<ClusterDNS> {
  std::string Cluster;
  kube::core::v1::LoadBalancerStatus LoadBalancer;
  // Has its own storage per entry, so changing the zones of a copied record leaves the source as
  // it was.
  proto::List<std::string> Zones;
  std::string Region;

  friend bool operator==(const ClusterDNS&, const ClusterDNS&) = default;
};

struct ServiceDNSRecordStatus : json::JSONRecord<ServiceDNSRecordStatus> {
  // Omitted when empty, unlike DomainRef in the spec, so an unfilled status is written as {}.
  std::string Domain;
  proto::List<ClusterDNS> DNS;

  friend bool operator==(const ServiceDNSRecordStatus&, const ServiceDNSRecordStatus&) = default;
};

struct ServiceDNSRecord : json::JSONRecord<ServiceDNSRecord>,
                          kube::ClientObjectImpl<ServiceDNSRecord> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ObjectMeta ObjectMeta;
  ServiceDNSRecordSpec Spec;
  ServiceDNSRecordStatus Status;

  // Checks the four members in turn and stops at the first difference. The bases are not compared,
  // and a new member must be added by hand.
  friend bool operator==(const ServiceDNSRecord& a, const ServiceDNSRecord& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Spec == b.Spec &&
           a.Status == b.Status;
  }
};

// The list base serves generic code: ItemCount() and ItemAt() work on Items, and
// SetRemainingItemCount() writes to ListMeta.
struct ServiceDNSRecordList : json::JSONRecord<ServiceDNSRecordList>,
                              kube::ListObjectImpl<ServiceDNSRecordList> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ListMeta ListMeta;
  proto::List<ServiceDNSRecord> Items;

  friend bool operator==(const ServiceDNSRecordList& a, const ServiceDNSRecordList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

constexpr auto TrelvixDescribe(const ServiceDNSRecordSpec*) {
  namespace p = ::trelvix::proto;
  using S = ServiceDNSRecordSpec;
  // DomainRef is the one entry without kOmitEmpty, so a default spec still writes its domainRef
  // key and nothing else.
  return p::MakeMessage<S>(
      "ServiceDNSRecordSpec", "multiclusterdns.kubefed.io.v1alpha1.ServiceDNSRecordSpec", nullptr,
      0, p::Field<&S::DomainRef>{1, "DomainRef", "domainRef", 0, "", ""},
      p::Field<&S::RecordTTL>{2, "RecordTTL", "recordTTL", p::kOmitEmpty, "", ""},
      p::Field<&S::DNSPrefix>{3, "DNSPrefix", "dnsPrefix", p::kOmitEmpty, "", ""},
      p::Field<&S::ExternalName>{4, "ExternalName", "externalName", p::kOmitEmpty, "", ""},
      p::Field<&S::AllowServiceWithoutEndpoints>{5, "AllowServiceWithoutEndpoints",
                                                 "allowServiceWithoutEndpoints", p::kOmitEmpty, "",
                                                 ""});
}

constexpr auto TrelvixDescribe(const ClusterDNS*) {
  namespace p = ::trelvix::proto;
  using C = ClusterDNS;
  // The load balancer has no omit flag: an entry with only the cluster c1 set gives
  // {"cluster":"c1","loadBalancer":{}}, without zones or region.
  return p::MakeMessage<C>(
      "ClusterDNS", "multiclusterdns.kubefed.io.v1alpha1.ClusterDNS", nullptr, 0,
      p::Field<&C::Cluster>{1, "Cluster", "cluster", p::kOmitEmpty, "", ""},
      p::Field<&C::LoadBalancer>{2, "LoadBalancer", "loadBalancer", 0, "LoadBalancerStatus",
                                 "v1.LoadBalancerStatus"},
      p::Field<&C::Zones>{3, "Zones", "zones", p::kOmitEmpty, "", ""},
      p::Field<&C::Region>{4, "Region", "region", p::kOmitEmpty, "", ""});
}

constexpr auto TrelvixDescribe(const ServiceDNSRecordStatus*) {
  namespace p = ::trelvix::proto;
  using S = ServiceDNSRecordStatus;
  // Both keys go when empty. An absent list and an empty one therefore give the same text, though
  // in memory they stay distinct.
  return p::MakeMessage<S>("ServiceDNSRecordStatus",
                           "multiclusterdns.kubefed.io.v1alpha1.ServiceDNSRecordStatus", nullptr, 0,
                           p::Field<&S::Domain>{1, "Domain", "domain", p::kOmitEmpty, "", ""},
                           p::Field<&S::DNS>{2, "DNS", "dns", p::kOmitEmpty, "ClusterDNS", ""});
}

constexpr auto TrelvixDescribe(const ServiceDNSRecord*) {
  namespace p = ::trelvix::proto;
  using K = ServiceDNSRecord;
  // The numbers 1 to 4 follow the order in which the JSON is written: type metadata inline, then
  // metadata, spec and status. The last three appear even when empty.
  return p::MakeMessage<K>(
      "ServiceDNSRecord", "multiclusterdns.kubefed.io.v1alpha1.ServiceDNSRecord", nullptr, 0,
      p::Field<&K::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&K::ObjectMeta>{2, "ObjectMeta", "metadata", p::kEmbed, "ObjectMeta",
                               "v1.ObjectMeta"},
      p::Field<&K::Spec>{3, "Spec", "spec", 0, "ServiceDNSRecordSpec", ""},
      p::Field<&K::Status>{4, "Status", "status", 0, "ServiceDNSRecordStatus", ""});
}

constexpr auto TrelvixDescribe(const ServiceDNSRecordList*) {
  namespace p = ::trelvix::proto;
  using L = ServiceDNSRecordList;
  // With no omit flag on Items, a reader finds the key in every list, as null when absent or []
  // when empty.
  return p::MakeMessage<L>(
      "ServiceDNSRecordList", "multiclusterdns.kubefed.io.v1alpha1.ServiceDNSRecordList", nullptr,
      0,
      p::Field<&L::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&L::ListMeta>{2, "ListMeta", "metadata", p::kEmbed, "ListMeta", "v1.ListMeta"},
      p::Field<&L::Items>{3, "Items", "items", 0, "ServiceDNSRecord", ""});
}

}  // namespace trelvix::apis::kubefed::v1alpha1
