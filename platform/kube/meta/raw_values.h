#pragma once

// The embedded-JSON records of the metadata schema with the text forms the message engines
// need: FieldsV1 prints its JSON text as it is, RawExtension its bytes.

#include <string>

#include "platform/kube/micro_time.h"
#include "platform/kube/raw_bytes.h"
#include "platform/kube/time.h"

namespace trelvix::kube::meta::v1 {

using Time = ::trelvix::kube::Time;
using MicroTime = ::trelvix::kube::MicroTime;

// meta/v1 FieldsV1: a managed-fields set held as JSON bytes.
struct FieldsV1 : ::trelvix::kube::FieldsV1 {
  using ::trelvix::kube::FieldsV1::FieldsV1;
  FieldsV1() = default;
  FieldsV1(::trelvix::kube::FieldsV1 base) : ::trelvix::kube::FieldsV1(std::move(base)) {}
  // The JSON text unchanged; empty when absent.
  std::string String() const { return Raw().value_or(std::string()); }
  // The bytes compacted, as the published encoder leaves a marshaller's output; null when
  // absent.
  Status AppendJSON(std::string& out) const;
};

// runtime RawExtension: an embedded object's JSON bytes, passed through untouched.
struct RawExtension : ::trelvix::kube::RawExtension {
  using ::trelvix::kube::RawExtension::RawExtension;
  RawExtension() = default;
  RawExtension(::trelvix::kube::RawExtension base)
      : ::trelvix::kube::RawExtension(std::move(base)) {}
  Status AppendJSON(std::string& out) const;
  // "&RawExtension{Raw:[123 125],}", the bytes in decimal.
  std::string String() const;
  // "{[123 125] <nil>}": the bytes and the (never attached) object.
  void PlainValue(std::string& out) const;
};

}  // namespace trelvix::kube::meta::v1
