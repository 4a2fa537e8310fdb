/*
 * Defines the pod kind and its list as plain records, each paired with a TrelvixDescribe table
 * that gives its members their numbers, JSON keys and flags. The spec and the status wrap the
 * platform's pod records and lend out their getters, so callers can read pod fields without naming
 * the inner record. The admission hooks keep no state in the pod; they consult a process-wide
 * switch and slot. A new member needs an entry in its table and, in the pod and the list, a term
 * in the handwritten equality.
 */
#pragma once

// The UpdatablePod kind: a complete pod definition and pod status, plus a reason of its
// own, with admission hooks that admit everything while validation is off.

#include <string>

#include "platform/base/error.h"
#include "platform/json/record.h"
#include "platform/kube/core/core.pb.def.h"
#include "platform/kube/meta/generated.pb.def.h"
#include "platform/kube/object_meta_access.h"
#include "platform/kube/runtime/webhook.h"
#include "platform/proto/list.h"

namespace trelvix::apis::updatablepod::v1 {

// Accessors of an embedded record, lent to the record that embeds it.
#define TRELVIX_UPOD_FORWARD(member, getter)                \
  decltype(auto) getter() const { return member.getter(); } \
  decltype(auto) getter() { return member.getter(); }

// The pod spec is a member, not a base, so a field is reached as Spec.PodSpec.Containers or
// through a lent getter. The member has the same name as its type, which is why the type is
// written with its full namespace.
struct UpdatablePodSpec : json::JSONRecord<UpdatablePodSpec> {
  ::trelvix::kube::core::v1::PodSpec PodSpec;

  // Each line makes a const and a non-const overload. With decltype(auto) the result type is
  // exactly that of the inner getter, so a returned reference still refers to the record inside
  // PodSpec and not to a copy.
  TRELVIX_UPOD_FORWARD(PodSpec, GetVolumes)
  TRELVIX_UPOD_FORWARD(PodSpec, GetInitContainers)
  TRELVIX_UPOD_FORWARD(PodSpec, GetContainers)
  TRELVIX_UPOD_FORWARD(PodSpec, GetEphemeralContainers)
  TRELVIX_UPOD_FORWARD(PodSpec, GetRestartPolicy)
  TRELVIX_UPOD_FORWARD(PodSpec, GetTerminationGracePeriodSeconds)
  TRELVIX_UPOD_FORWARD(PodSpec, GetActiveDeadlineSeconds)
  TRELVIX_UPOD_FORWARD(PodSpec, GetDNSPolicy)
  TRELVIX_UPOD_FORWARD(PodSpec, GetNodeSelector)
  TRELVIX_UPOD_FORWARD(PodSpec, GetServiceAccountName)
  TRELVIX_UPOD_FORWARD(PodSpec, GetDeprecatedServiceAccount)
  TRELVIX_UPOD_FORWARD(PodSpec, GetAutomountServiceAccountToken)
  TRELVIX_UPOD_FORWARD(PodSpec, GetNodeName)
  TRELVIX_UPOD_FORWARD(PodSpec, GetHostNetwork)
  TRELVIX_UPOD_FORWARD(PodSpec, GetHostPID)
  TRELVIX_UPOD_FORWARD(PodSpec, GetHostIPC)
  TRELVIX_UPOD_FORWARD(PodSpec, GetShareProcessNamespace)
  TRELVIX_UPOD_FORWARD(PodSpec, GetSecurityContext)
  TRELVIX_UPOD_FORWARD(PodSpec, GetImagePullSecrets)
  TRELVIX_UPOD_FORWARD(PodSpec, GetHostname)
  TRELVIX_UPOD_FORWARD(PodSpec, GetSubdomain)
  TRELVIX_UPOD_FORWARD(PodSpec, GetAffinity)
  TRELVIX_UPOD_FORWARD(PodSpec, GetSchedulerName)
  TRELVIX_UPOD_FORWARD(PodSpec, GetTolerations)
  TRELVIX_UPOD_FORWARD(PodSpec, GetHostAliases)
  TRELVIX_UPOD_FORWARD(PodSpec, GetPriorityClassName)
  TRELVIX_UPOD_FORWARD(PodSpec, GetPriority)
  TRELVIX_UPOD_FORWARD(PodSpec, GetDNSConfig)
  TRELVIX_UPOD_FORWARD(PodSpec, GetReadinessGates)
  TRELVIX_UPOD_FORWARD(PodSpec, GetRuntimeClassName)
  TRELVIX_UPOD_FORWARD(PodSpec, GetEnableServiceLinks)
  TRELVIX_UPOD_FORWARD(PodSpec, GetPreemptionPolicy)
  TRELVIX_UPOD_FORWARD(PodSpec, GetOverhead)
  TRELVIX_UPOD_FORWARD(PodSpec, GetTopologySpreadConstraints)
  TRELVIX_UPOD_FORWARD(PodSpec, GetSetHostnameAsFQDN)
  TRELVIX_UPOD_FORWARD(PodSpec, GetOS)

  friend bool operator==(const UpdatablePodSpec&, const UpdatablePodSpec&) = default;
};

struct UpdatablePodStatus : json::JSONRecord<UpdatablePodStatus> {
  ::trelvix::kube::core::v1::PodStatus PodStatus;
  // Separate from the pod status's own reason, which is what GetReason returns. One status can
  // hold both, for example "Scheduled" in PodStatus and "image updated" here.
  std::string UpodReason;

  TRELVIX_UPOD_FORWARD(PodStatus, GetPhase)
  TRELVIX_UPOD_FORWARD(PodStatus, GetConditions)
  TRELVIX_UPOD_FORWARD(PodStatus, GetMessage)
  TRELVIX_UPOD_FORWARD(PodStatus, GetReason)
  TRELVIX_UPOD_FORWARD(PodStatus, GetNominatedNodeName)
  TRELVIX_UPOD_FORWARD(PodStatus, GetHostIP)
  TRELVIX_UPOD_FORWARD(PodStatus, GetPodIP)
  TRELVIX_UPOD_FORWARD(PodStatus, GetPodIPs)
  TRELVIX_UPOD_FORWARD(PodStatus, GetStartTime)
  TRELVIX_UPOD_FORWARD(PodStatus, GetInitContainerStatuses)
  TRELVIX_UPOD_FORWARD(PodStatus, GetContainerStatuses)
  TRELVIX_UPOD_FORWARD(PodStatus, GetQOSClass)
  TRELVIX_UPOD_FORWARD(PodStatus, GetEphemeralContainerStatuses)

  friend bool operator==(const UpdatablePodStatus&, const UpdatablePodStatus&) = default;
};

#undef TRELVIX_UPOD_FORWARD

// Deriving from Validator lets a pod be passed wherever an admission validator is expected. The
// three hooks override that interface, so their signatures have to follow it.
struct UpdatablePod : json::JSONRecord<UpdatablePod>,
                      kube::ClientObjectImpl<UpdatablePod>,
                      kube::runtime::Validator {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ObjectMeta ObjectMeta;
  UpdatablePodSpec Spec;
  // Inside this class the name Status means this member, so the methods below spell the error type
  // as ::trelvix::Status.
  UpdatablePodStatus Status;

  // Admission hooks: no error admits the pod (see validation.h for the switch and slot).
  ::trelvix::Status ValidateCreate() override;
  // `old` reaches the registered validator exactly as given.
  ::trelvix::Status ValidateUpdate(const kube::RuntimeObject* old) override;
  ::trelvix::Status ValidateDelete() override;

  // Registers the kind's admission webhook with the manager; the builder's error unchanged.
  ::trelvix::Status SetupWebhookWithManager(kube::runtime::Manager& manager);

  // Written out because a defaulted comparison would also compare the base classes, Validator
  // among them. A member left out here would let two pods that differ only in it compare equal.
  friend bool operator==(const UpdatablePod& a, const UpdatablePod& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Spec == b.Spec &&
           a.Status == b.Status;
  }
};

struct UpdatablePodList : json::JSONRecord<UpdatablePodList>,
                          kube::ListObjectImpl<UpdatablePodList> {
  kube::meta::v1::TypeMeta TypeMeta;
  kube::meta::v1::ListMeta ListMeta;
  // Absent and empty are different states: an absent list is written as "items":null, an empty one
  // as "items":[].
  proto::List<UpdatablePod> Items;

  // Compares the three members and leaves the bases out, as the pod's equality does.
  friend bool operator==(const UpdatablePodList& a, const UpdatablePodList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

constexpr auto TrelvixDescribe(const UpdatablePodSpec*) {
  namespace p = ::trelvix::proto;
  using S = UpdatablePodSpec;
  // PodSpec has no key of its own and is marked inline, so its keys stand directly in the
  // enclosing object: an empty spec is written as {"containers":null}, with no "PodSpec" level.
  return p::MakeMessage<S>(
      "UpdatablePodSpec", "orvel.corvane.io.v1.UpdatablePodSpec", nullptr, 0,
      p::Field<&S::PodSpec>{1, "PodSpec", "", p::kEmbed | p::kInline, "PodSpec", "v1.PodSpec"});
}

constexpr auto TrelvixDescribe(const UpdatablePodStatus*) {
  namespace p = ::trelvix::proto;
  using S = UpdatablePodStatus;
  // The inlined pod status keys and "upodreason" share one JSON object, so this key must stay
  // different from all of theirs, "reason" included. With kOmitEmpty an empty UpodReason is left
  // out, and an empty status becomes {}.
  return p::MakeMessage<S>(
      "UpdatablePodStatus", "orvel.corvane.io.v1.UpdatablePodStatus", nullptr, 0,
      p::Field<&S::PodStatus>{1, "PodStatus", "", p::kEmbed | p::kInline, "PodStatus",
                              "v1.PodStatus"},
      p::Field<&S::UpodReason>{2, "UpodReason", "upodreason", p::kOmitEmpty, "", ""});
}

constexpr auto TrelvixDescribe(const UpdatablePod*) {
  namespace p = ::trelvix::proto;
  using K = UpdatablePod;
  // TypeMeta is inlined, which puts "apiVersion" and "kind" at the top level, while ObjectMeta
  // lacks the inline flag and stays nested under "metadata". Spec and Status carry no omit flag,
  // so both keys are written even for an empty pod.
  return p::MakeMessage<K>(
      "UpdatablePod", "orvel.corvane.io.v1.UpdatablePod", nullptr, 0,
      p::Field<&K::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&K::ObjectMeta>{2, "ObjectMeta", "metadata", p::kEmbed, "ObjectMeta",
                               "v1.ObjectMeta"},
      p::Field<&K::Spec>{3, "Spec", "spec", 0, "UpdatablePodSpec", ""},
      p::Field<&K::Status>{4, "Status", "status", 0, "UpdatablePodStatus", ""});
}

constexpr auto TrelvixDescribe(const UpdatablePodList*) {
  namespace p = ::trelvix::proto;
  using L = UpdatablePodList;
  return p::MakeMessage<L>(
      "UpdatablePodList", "orvel.corvane.io.v1.UpdatablePodList", nullptr, 0,
      p::Field<&L::TypeMeta>{1, "TypeMeta", "", p::kEmbed | p::kInline, "TypeMeta", "v1.TypeMeta"},
      p::Field<&L::ListMeta>{2, "ListMeta", "metadata", p::kEmbed, "ListMeta", "v1.ListMeta"},
      p::Field<&L::Items>{3, "Items", "items", 0, "UpdatablePod", ""});
}

// DeepCopyObject of a possibly absent kind or list kind: no object for an absent one.
template <class K>
std::unique_ptr<kube::RuntimeObject> DeepCopyObject(const proto::Box<K>& k) {
  // An empty box holds no record to call through, so this test has to come before the arrow.
  if (!k) return nullptr;
  return k->DeepCopyObject();
}

}  // namespace trelvix::apis::updatablepod::v1
