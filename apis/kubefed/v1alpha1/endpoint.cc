/*
 * Copies the two container types by assigning the whole contents into an ensured output, which
 * replaces whatever it held.
 */
#include "apis/kubefed/v1alpha1/endpoint.h"

namespace trelvix::apis::kubefed::v1alpha1 {

void DeepCopyInto(const Targets& in, Targets* out) { out->Ensure() = in.vec(); }

Targets DeepCopy(const Targets& in) {
  // Returns before DeepCopyInto, whose Ensure() would turn an absent input into a present, empty
  // copy.
  if (in.IsNil()) return Targets();
  Targets out;
  DeepCopyInto(in, &out);
  return out;
}

void DeepCopyInto(const Labels& in, Labels* out) { out->Ensure() = in.map(); }

Labels DeepCopy(const Labels& in) {
  if (in.IsNil()) return Labels();
  Labels out;
  DeepCopyInto(in, &out);
  return out;
}

}  // namespace trelvix::apis::kubefed::v1alpha1
