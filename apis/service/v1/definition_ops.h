#pragma once

// Hand-written operations of the Definition records, mixed into the generated structs.
// A struct with bases of its own gets no accessors promoted from its embedded records, so
// the holders below forward them.

#include <array>
#include <string_view>

#include "apis/service/v1/common.pb.h"

namespace trelvix::apis::service::v1 {

// Sources that a declared setting may name (entries of SettingDefinition.From).
inline constexpr std::array<std::string_view, 4> kSettingFromValues = {"env", "event", "user",
                                                                       "uid"};
// Whether a setting override carries a literal value or names another setting.
inline constexpr std::array<std::string_view, 2> kDependencySettingFromValues = {"value",
                                                                                 "setting"};

#define TRELVIX_DEF_FORWARD(member, name)                                                  \
  decltype(auto) name() const { return static_cast<const Derived&>(*this).member.name(); } \
  decltype(auto) name() { return static_cast<Derived&>(*this).member.name(); }

// DefinitionMeta itself.
template <class Derived>
struct DefinitionMetaOps {
  // A copy of the record. Records own what they hold, so the copy's maps and lists are
  // its own: changing one never reaches the other.
  Derived GetDefinitionMeta() const { return static_cast<const Derived&>(*this); }
};

// A record embedding DefinitionMeta as the member `DefinitionMeta`.
template <class Derived>
struct DefinitionMetaHolder {
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetName)
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetLabels)
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetAnnotations)
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetFlags)
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetSettings)
  TRELVIX_DEF_FORWARD(DefinitionMeta, GetExtensions)
  auto GetDefinitionMeta() const {
    return static_cast<const Derived&>(*this).DefinitionMeta.GetDefinitionMeta();
  }
};

// RuntimeDefinitionMeta itself: DefinitionMeta's accessors plus its shallow copy.
template <class Derived>
struct RuntimeDefinitionMetaOps : DefinitionMetaHolder<Derived> {
  // A copy of the record, made as GetDefinitionMeta makes its own.
  Derived GetRuntimeDefinitionMeta() const { return static_cast<const Derived&>(*this); }
};

// A record embedding RuntimeDefinitionMeta as the member `RuntimeDefinitionMeta`.
template <class Derived>
struct RuntimeDefinitionMetaHolder {
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetName)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetLabels)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetAnnotations)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetFlags)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetSettings)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetExtensions)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetLimits)
  TRELVIX_DEF_FORWARD(RuntimeDefinitionMeta, GetPodSpec)
  auto GetDefinitionMeta() const {
    return static_cast<const Derived&>(*this).RuntimeDefinitionMeta.GetDefinitionMeta();
  }
  auto GetRuntimeDefinitionMeta() const {
    return static_cast<const Derived&>(*this).RuntimeDefinitionMeta.GetRuntimeDefinitionMeta();
  }
};

// A record embedding DefinitionReference as the member `DefinitionReference`.
template <class Derived>
struct DefinitionReferenceHolder {
  TRELVIX_DEF_FORWARD(DefinitionReference, GetVendor)
  TRELVIX_DEF_FORWARD(DefinitionReference, GetName)
  TRELVIX_DEF_FORWARD(DefinitionReference, GetVersion)
  TRELVIX_DEF_FORWARD(DefinitionReference, GetDefinitionReference)
  std::string Pretty() const {
    return static_cast<const Derived&>(*this).DefinitionReference.Pretty();
  }
  std::string Self() const { return static_cast<const Derived&>(*this).DefinitionReference.Self(); }
};

#undef TRELVIX_DEF_FORWARD

// The Definition kind.
template <class Derived>
struct DefinitionOps {
  // The reference naming this definition: the vendor is the namespace it lives in.
  ::trelvix::apis::service::v1::DefinitionReference GetDefinitionReference() const {
    const auto& d = static_cast<const Derived&>(*this);
    ::trelvix::apis::service::v1::DefinitionReference r;
    r.Vendor = d.ObjectMeta.Namespace;
    if (d.Spec) {
      r.Name = d.Spec->RuntimeDefinitionMeta.DefinitionMeta.Name;
      r.Version = d.Spec->Version;
    }
    return r;
  }
};

}  // namespace trelvix::apis::service::v1
