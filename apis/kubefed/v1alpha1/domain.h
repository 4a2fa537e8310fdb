/*
 * Models a Domain object and its list, with tables that map the members to JSON. The object has
 * neither spec nor status: the domain name and name server are written beside the metadata. One
 * member has the same name as its class, so code in the class scope must spell the class by its
 * full path, and the table reaches that member through helpers in the internal namespace.
 */
#pragma once

// The Domain kind: a DNS domain with its name server. Its fields sit on the kind itself.

#include <string>

#include "platform/json/record.h"
#include "platform/kube/meta/generated.pb.def.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/list.h"

namespace trelvix::apis::kubefed::v1alpha1 {

struct Domain : json::JSONRecord<Domain>, kube::ClientObjectImpl<Domain> {
  // Its fields are written at the top level of the JSON, ahead of metadata, and are left out while
  // empty.
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ObjectMeta ObjectMeta;
  // Written also when empty.
  std::string Domain;
  // Left out of the JSON when empty, unlike the domain name.
  std::string NameServer;

  // The parameters need the full path because plain Domain means the string member here. A new
  // member must be added to the comparison by hand.
  friend bool operator==(const ::trelvix::apis::kubefed::v1alpha1::Domain& a,
                         const ::trelvix::apis::kubefed::v1alpha1::Domain& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Domain == b.Domain &&
           a.NameServer == b.NameServer;
  }
};

struct DomainList : json::JSONRecord<DomainList>, kube::ListObjectImpl<DomainList> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ListMeta ListMeta;
  proto::List<::trelvix::apis::kubefed::v1alpha1::Domain> Items;

  friend bool operator==(const DomainList& a, const DomainList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

namespace internal {
// The member `Domain` hides the class name inside the class, so the table names it through
// this alias.
using DomainKind = ::trelvix::apis::kubefed::v1alpha1::Domain;
// A typed constant pointer to the string member, usable as a template argument just like the
// &D::NameServer form in the table.
inline constexpr std::string DomainKind::*kDomainField = &DomainKind::Domain;
}  // namespace internal

// At namespace scope Domain still means the class, so the parameter can use the short name. The
// pointer only selects the overload and is never read.
constexpr auto TrelvixDescribe(const Domain*) {
  namespace p = ::trelvix::proto;
  using D = internal::DomainKind;
  // The domain entry has flags 0 and nameServer has kOmitEmpty, so a default object writes its
  // metadata and the domain key but no nameServer.
  return p::MakeMessage<D>(
      "Domain", "multiclusterdns.kubefed.io.v1alpha1.Domain", nullptr, 0,
      p::Field<&D::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&D::ObjectMeta>{2, "ObjectMeta", "metadata", p::kEmbed, "ObjectMeta",
                               "v1.ObjectMeta"},
      p::Field<internal::kDomainField>{3, "Domain", "domain", 0, "", ""},
      p::Field<&D::NameServer>{4, "NameServer", "nameServer", p::kOmitEmpty, "", ""});
}

constexpr auto TrelvixDescribe(const DomainList*) {
  namespace p = ::trelvix::proto;
  // An absent Items is written as null and an empty one as [], since its entry has no omit flag.
  return p::MakeMessage<DomainList>(
      "DomainList", "multiclusterdns.kubefed.io.v1alpha1.DomainList", nullptr, 0,
      p::Field<&DomainList::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta",
                                      "v1.TypeMeta"},
      p::Field<&DomainList::ListMeta>{2, "ListMeta", "metadata", p::kEmbed, "ListMeta",
                                      "v1.ListMeta"},
      p::Field<&DomainList::Items>{3, "Items", "items", 0, "Domain", ""});
}

}  // namespace trelvix::apis::kubefed::v1alpha1
