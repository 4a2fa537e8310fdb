#pragma once

// A DNS endpoint: one DNS name with its targets, record type, time to live and labels.

#include <cstdint>
#include <string>

#include "platform/json/record.h"
#include "platform/proto/field.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"

namespace trelvix::apis::kubefed::v1alpha1 {

// The targets of a DNS name; in JSON an array of strings.
using Targets = proto::List<std::string>;
// Labels of a DNS endpoint; in JSON an object.
using Labels = proto::Map<std::string>;
// A time to live in seconds; in JSON a number.
using TTL = std::int64_t;

// Unlike the copies inside the records, DeepCopyInto of the value types always leaves a
// present container behind: an absent one becomes present and empty. DeepCopy keeps absent.
void DeepCopyInto(const Targets& in, Targets* out);
Targets DeepCopy(const Targets& in);
void DeepCopyInto(const Labels& in, Labels* out);
Labels DeepCopy(const Labels& in);

struct Endpoint : json::JSONRecord<Endpoint> {
  std::string DNSName;
  ::trelvix::apis::kubefed::v1alpha1::Targets Targets;
  std::string RecordType;
  ::trelvix::apis::kubefed::v1alpha1::TTL RecordTTL = 0;
  ::trelvix::apis::kubefed::v1alpha1::Labels Labels;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

constexpr auto TrelvixDescribe(const Endpoint*) {
  namespace p = ::trelvix::proto;
  return p::MakeMessage<Endpoint>(
      "Endpoint", "multiclusterdns.kubefed.io.v1alpha1.Endpoint", nullptr, 0,
      p::Field<&Endpoint::DNSName>{1, "DNSName", "dnsName", p::kOmitEmpty, "", ""},
      p::Field<&Endpoint::Targets>{2, "Targets", "targets", p::kOmitEmpty, "", ""},
      p::Field<&Endpoint::RecordType>{3, "RecordType", "recordType", p::kOmitEmpty, "", ""},
      p::Field<&Endpoint::RecordTTL>{4, "RecordTTL", "recordTTL", p::kOmitEmpty, "", ""},
      p::Field<&Endpoint::Labels>{5, "Labels", "labels", p::kOmitEmpty, "", ""});
}

}  // namespace trelvix::apis::kubefed::v1alpha1
