#include "controllers/orvel/divoz_codec.h"

#include <string>

#include "apis/orvel/v1/register.h"

namespace trelvix::controllers::orvel {
namespace {

using apis::orvel::v1::Divoz;

Result<Divoz> Decode(const nlohmann::json& j) {
  Divoz d;
  if (auto st = d.UnmarshalJSON(j.dump()); !st)
    return std::unexpected(Error::Context("decoding Divoz", st.error()));
  return d;
}

Result<nlohmann::json> Encode(const Divoz& d) {
  auto text = d.MarshalJSON();
  if (!text) return std::unexpected(Error::Context("encoding Divoz", text.error()));
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return Fail("encoding Divoz: the JSON engine gave no object");
  if (j.value("apiVersion", "").empty())
    j["apiVersion"] = apis::orvel::v1::SchemeGroupVersion().String();
  if (j.value("kind", "").empty()) j["kind"] = "Divoz";
  return j;
}

}  // namespace

kube::runtime::ResourceInfo DivozResource() {
  return {.gvr = {std::string(apis::orvel::v1::kGroupName), std::string(apis::orvel::v1::kVersion),
                  "divozes"},
          .kind = "Divoz",
          .namespaced = true};
}

kube::runtime::Codec<Divoz> DivozCodec() { return {Decode, Encode}; }

}  // namespace trelvix::controllers::orvel
