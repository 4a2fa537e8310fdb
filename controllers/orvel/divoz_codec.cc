/*
 * Converts Divoz objects between JSON bodies and typed records, and copies out the metadata the
 * runtime keys and tracks them by; the three functions share no state and are handed over together
 * as one codec.
 */
#include "controllers/orvel/divoz_codec.h"

#include <string>

#include "apis/orvel/v1/register.h"

namespace trelvix::controllers::orvel {
namespace {

using apis::orvel::v1::Divoz;

Result<Divoz> Decode(std::string_view text) {
  Divoz d;
  if (auto st = d.UnmarshalJSON(text); !st)
    return std::unexpected(Error::Context("decoding Divoz", st.error()));
  return d;
}

Result<std::string> Encode(const Divoz& d) {
  Result<std::string> text;
  if (d.GetAPIVersion().empty() || d.GetKind().empty()) {
    // The caller's record is const, so the defaults go into a copy, made only when a field is
    // empty.
    Divoz typed = d;
    if (typed.GetAPIVersion().empty()) typed.SetAPIVersion(apis::orvel::v1::SchemeGroupVersion().String());
    if (typed.GetKind().empty()) typed.SetKind("Divoz");
    text = typed.MarshalJSON();
  } else {
    text = d.MarshalJSON();
  }
  if (!text) return std::unexpected(Error::Context("encoding Divoz", text.error()));
  return text;
}

kube::runtime::ObjectMeta Meta(const Divoz& d) {
  kube::runtime::ObjectMeta m;
  m.key = {d.GetNamespace(), d.GetName()};
  m.resource_version = d.GetResourceVersion();
  m.uid = d.GetUID();
  // An absent or zero timestamp leaves the text empty, which ReconcileUndecodable takes to mean a
  // live object.
  if (auto ts = d.GetDeletionTimestamp(); ts && !ts->IsZero()) m.deletion_timestamp = ts->String();
  m.finalizers = d.GetFinalizers();
  return m;
}

}  // namespace

kube::runtime::ResourceInfo DivozResource() {
  return {.gvr = {std::string(apis::orvel::v1::kGroupName), std::string(apis::orvel::v1::kVersion),
                  "divozes"},
          .kind = "Divoz",
          .namespaced = true};
}

// Matched by position, so the order matters.
kube::runtime::Codec<Divoz> DivozCodec() { return {Decode, Encode, Meta}; }

}  // namespace trelvix::controllers::orvel
