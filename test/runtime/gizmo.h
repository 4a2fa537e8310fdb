/*
 * Turns API server JSON into a struct and back, and describes the resource for the runtime client.
 * DecodeGizmo and EncodeGizmo form the pair that GizmoCodec hands over. An edit to the struct's
 * own fields reaches the output because encoding lays them over the kept JSON.
 */
#pragma once

// The test kind: a namespaced Gizmo whose spec carries a size and a stamp the test
// reconcilers set. The cache holds a small decoded struct plus the raw object to write back.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/client.h"

namespace trelvix::runtime_test {

struct Gizmo {
  std::string ns;
  std::string name;
  std::string resource_version;
  int64_t size = 0;
  bool stamped = false;
  nlohmann::json raw;
};

inline kube::runtime::ResourceInfo GizmoResource() {
  return {.gvr = {"runtime.trelvix.test", "v1", "gizmos"}, .kind = "Gizmo", .namespaced = true};
}

inline nlohmann::json GizmoJson(const std::string& ns, const std::string& name, int64_t size) {
  return {{"apiVersion", "runtime.trelvix.test/v1"},
          {"kind", "Gizmo"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"size", size}}}};
}

// Only metadata.name is required: {"metadata":{"name":"a"}} decodes to an empty namespace, size 0
// and stamped false. Malformed text, a missing name or a wrongly typed field throws inside and
// comes back as an error.
inline Result<Gizmo> DecodeGizmo(std::string_view text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    Gizmo g;
    const auto& md = j.at("metadata");
    g.ns = md.value("namespace", "");
    g.name = md.at("name").get<std::string>();
    g.resource_version = md.value("resourceVersion", "");
    const auto spec = j.value("spec", nlohmann::json::object());
    g.size = spec.value("size", int64_t{0});
    g.stamped = spec.value("stamped", false);
    g.raw = j;
    return g;
  } catch (const nlohmann::json::exception& e) {
    return Failf("decoding gizmo: {}", e.what());
  }
}

inline Result<std::string> EncodeGizmo(const Gizmo& g) {
  // Starting from raw keeps fields the struct does not model. A Gizmo built by hand has a null raw
  // and gets a fresh object.
  nlohmann::json j = g.raw.is_object() ? g.raw : GizmoJson(g.ns, g.name, g.size);
  j["metadata"]["namespace"] = g.ns;
  j["metadata"]["name"] = g.name;
  // An empty version overwrites nothing, so one already in raw stays.
  if (!g.resource_version.empty()) j["metadata"]["resourceVersion"] = g.resource_version;
  j["spec"]["size"] = g.size;
  j["spec"]["stamped"] = g.stamped;
  return j.dump();
}

inline kube::runtime::Codec<Gizmo> GizmoCodec() { return {DecodeGizmo, EncodeGizmo}; }

}  // namespace trelvix::runtime_test
