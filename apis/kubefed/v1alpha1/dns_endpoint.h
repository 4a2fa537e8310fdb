/*
 * Models a DNSEndpoint object and its list as plain structs, each paired with a constexpr table
 * that gives every member a field number, a JSON key and flags. The structs inherit their JSON and
 * copy methods from json::JSONRecord, and the two top-level ones also inherit the Kubernetes
 * object or list interface. Data nests from list to object to spec to endpoints, while the status
 * stands beside the spec. A member added to a struct also needs an entry in its table, and on the
 * two top-level kinds a term in the comparison.
 */
#pragma once

// The DNSEndpoint kind: a set of DNS endpoints.

#include <cstdint>

#include "apis/kubefed/v1alpha1/endpoint.h"
#include "platform/json/record.h"
#include "platform/kube/meta/generated.pb.def.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/box.h"
#include "platform/proto/list.h"

namespace trelvix::apis::kubefed::v1alpha1 {

struct DNSEndpointSpec : json::JSONRecord<DNSEndpointSpec> {
  // An element may be absent (null in JSON).
  proto::List<proto::Box<Endpoint>> Endpoints;

  // Defaulted, so a member added later is compared without an edit here.
  friend bool operator==(const DNSEndpointSpec&, const DNSEndpointSpec&) = default;
};

struct DNSEndpointStatus : json::JSONRecord<DNSEndpointStatus> {
  // Zero is left out of the JSON, so a generation of 0 and one that was never set look the same
  // there.
  std::int64_t ObservedGeneration = 0;

  friend bool operator==(const DNSEndpointStatus&, const DNSEndpointStatus&) = default;
};

// The second base gives generic code access to the metadata: GetName() and GetGeneration() read
// ObjectMeta below.
struct DNSEndpoint : json::JSONRecord<DNSEndpoint>, kube::ClientObjectImpl<DNSEndpoint> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ObjectMeta ObjectMeta;
  DNSEndpointSpec Spec;
  DNSEndpointStatus Status;

  // Written out rather than defaulted: the base classes take no part, and a new member counts only
  // once it is added here.
  friend bool operator==(const DNSEndpoint& a, const DNSEndpoint& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Spec == b.Spec &&
           a.Status == b.Status;
  }
};

struct DNSEndpointList : json::JSONRecord<DNSEndpointList>, kube::ListObjectImpl<DNSEndpointList> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ListMeta ListMeta;
  proto::List<DNSEndpoint> Items;

  friend bool operator==(const DNSEndpointList& a, const DNSEndpointList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

constexpr auto TrelvixDescribe(const DNSEndpointSpec*) {
  namespace p = ::trelvix::proto;
  // With kOmitEmpty an absent list and a present but empty one both leave out the key, so the spec
  // is written as {} in either case. Copies keep the two apart.
  return p::MakeMessage<DNSEndpointSpec>(
      "DNSEndpointSpec", "multiclusterdns.kubefed.io.v1alpha1.DNSEndpointSpec", nullptr, 0,
      p::Field<&DNSEndpointSpec::Endpoints>{1, "Endpoints", "endpoints", p::kOmitEmpty, "Endpoint",
                                            ""});
}

constexpr auto TrelvixDescribe(const DNSEndpointStatus*) {
  namespace p = ::trelvix::proto;
  return p::MakeMessage<DNSEndpointStatus>(
      "DNSEndpointStatus", "multiclusterdns.kubefed.io.v1alpha1.DNSEndpointStatus", nullptr, 0,
      p::Field<&DNSEndpointStatus::ObservedGeneration>{
          1, "ObservedGeneration", "observedGeneration", p::kOmitEmpty, "", ""});
}

constexpr auto TrelvixDescribe(const DNSEndpoint*) {
  namespace p = ::trelvix::proto;
  // kInline puts kind and apiVersion directly into the object instead of under a key. Spec and
  // Status carry no omit flag, so an empty object still writes "spec":{} and "status":{}.
  return p::MakeMessage<DNSEndpoint>(
      "DNSEndpoint", "multiclusterdns.kubefed.io.v1alpha1.DNSEndpoint", nullptr, 0,
      p::Field<&DNSEndpoint::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta",
                                       "v1.TypeMeta"},
      p::Field<&DNSEndpoint::ObjectMeta>{2, "ObjectMeta", "metadata", p::kEmbed, "ObjectMeta",
                                         "v1.ObjectMeta"},
      p::Field<&DNSEndpoint::Spec>{3, "Spec", "spec", 0, "DNSEndpointSpec", ""},
      p::Field<&DNSEndpoint::Status>{4, "Status", "status", 0, "DNSEndpointStatus", ""});
}

constexpr auto TrelvixDescribe(const DNSEndpointList*) {
  namespace p = ::trelvix::proto;
  // Items has no omit flag, which keeps absent and empty distinct in JSON: an absent list gives
  // "items":null, an empty one "items":[].
  return p::MakeMessage<DNSEndpointList>(
      "DNSEndpointList", "multiclusterdns.kubefed.io.v1alpha1.DNSEndpointList", nullptr, 0,
      p::Field<&DNSEndpointList::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta",
                                           "v1.TypeMeta"},
      p::Field<&DNSEndpointList::ListMeta>{2, "ListMeta", "metadata", p::kEmbed, "ListMeta",
                                           "v1.ListMeta"},
      p::Field<&DNSEndpointList::Items>{3, "Items", "items", 0, "DNSEndpoint", ""});
}

}  // namespace trelvix::apis::kubefed::v1alpha1
