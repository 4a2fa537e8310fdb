// libFuzzer target: the typed JSON decoder on arbitrary text must fail cleanly or give a
// message whose JSON form decodes back to the same JSON form. That form must also be valid
// JSON for an independent strict parser (nlohmann), holding the same value: nlohmann's own
// rendering of it decodes to a message of the same value. The first byte picks the message type, so the
// fuzzer learns each type's tables on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apis/orvel/v1/divoz.pb.h"
#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/environment.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"
#include "platform/base/nlohmann_json.h"

namespace {

template <class M>
void Check(std::string_view text) {
  M m;
  if (!m.UnmarshalJSON(text)) return;
  auto json = m.MarshalJSON();
  if (!json) return;  // raw values that are not JSON text cannot be written
  M back;
  if (!back.UnmarshalJSON(*json) || back.MarshalJSON() != json) std::abort();
  nlohmann::json peer = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (peer.is_discarded() || !peer.is_object()) std::abort();
  M again;
  if (!again.UnmarshalJSON(peer.dump())) std::abort();
  auto again_json = again.MarshalJSON();
  if (!again_json || nlohmann::json::parse(*again_json, nullptr, false) != peer) std::abort();
  (void)m.String();
  (void)m.Marshal();
}

template <class... Ms>
void CheckOne(std::uint8_t which, std::string_view text) {
  std::size_t i = 0;
  ((i++ == which % sizeof...(Ms) ? Check<Ms>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = trelvix::apis::service::v1;
  namespace orvel = trelvix::apis::orvel::v1;
  if (size == 0) return 0;
  CheckOne<orvel::Divoz, orvel::DivozList, v1::Cluster, v1::ClusterList, v1::Endpoint,
           v1::EndpointList, v1::Environment, v1::EnvironmentList, v1::Instance, v1::InstanceList,
           v1::Node, v1::NodeList, v1::NodeStatus, v1::ClusterStatusWithEndpoints,
           v1::EndpointStatusWithVo, v1::ExtensionEntry, v1::KeyValue>(
      data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
