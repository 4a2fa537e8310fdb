#pragma once

// Hand-written operations of the shared records, mixed into the generated structs.

#include <fmt/format.h>

#include <string>

namespace trelvix::apis::service::v1 {

// A reference to a service definition: vendor, name and version.
template <class Derived>
struct DefinitionReferenceOps {
  // The same reference (not a copy); embedding records reach it through this.
  const Derived& GetDefinitionReference() const { return static_cast<const Derived&>(*this); }
  Derived& GetDefinitionReference() { return static_cast<Derived&>(*this); }
  // "vendor/name@version"
  std::string Pretty() const {
    const Derived& r = GetDefinitionReference();
    return fmt::format("{}/{}@{}", r.Vendor, r.Name, r.Version);
  }
  // "vendor/name"
  std::string Self() const {
    const Derived& r = GetDefinitionReference();
    return fmt::format("{}/{}", r.Vendor, r.Name);
  }
};

template <class Derived>
struct FlagOps {
  // The same flag (not a copy).
  const Derived& GetFlag() const { return static_cast<const Derived&>(*this); }
  Derived& GetFlag() { return static_cast<Derived&>(*this); }
};

// An assigned flag offers the operations of its embedded flag, acting on that flag.
template <class Derived>
struct AssignedFlagOps {
#define TRELVIX_FORWARD(name)                                                            \
  decltype(auto) name() const { return static_cast<const Derived&>(*this).Flag.name(); } \
  decltype(auto) name() { return static_cast<Derived&>(*this).Flag.name(); }
  TRELVIX_FORWARD(GetFlag)
  TRELVIX_FORWARD(GetKey)
  TRELVIX_FORWARD(GetFrom)
  TRELVIX_FORWARD(GetValue)
  TRELVIX_FORWARD(GetSetting)
  TRELVIX_FORWARD(GetEnv)
  TRELVIX_FORWARD(GetEvent)
#undef TRELVIX_FORWARD
};

}  // namespace trelvix::apis::service::v1
