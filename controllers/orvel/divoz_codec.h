#pragma once

// How the controller runtime reads and writes Divoz objects: the resource it lists and
// watches, and the JSON codec between the API's bodies and the typed record.

#include "apis/orvel/v1/divoz.pb.h"
#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/client.h"

namespace trelvix::controllers::orvel {

// orvel.corvane.io/v1, resource "divozes", kind "Divoz", namespaced.
kube::runtime::ResourceInfo DivozResource();

// Decoding fails with the JSON engine's error; encoding fills an empty apiVersion and kind,
// which an update body must carry.
kube::runtime::Codec<apis::orvel::v1::Divoz> DivozCodec();

}  // namespace trelvix::controllers::orvel
