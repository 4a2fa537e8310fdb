#pragma once

// Reads an exposition with the reference Prometheus text parser (python3-prometheus-client)
// and hands back what it understood, so that tests check our text with an independent reader.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "platform/base/nlohmann_json.h"

namespace trelvix::kube::runtime::testing {

// {family name: {"type", "help", "samples": [{"name", "labels", "value"}]}}; null when the
// parser refused the text (the test has then failed already).
inline nlohmann::json ParsePrometheusText(const std::string& text) {
  char path[] = "/tmp/trelvix-metrics-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return nullptr;
  close(fd);
  std::ofstream(path) << text;
  std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as p\n"
      "print(json.dumps({{f.name: {{\"type\": f.type, \"help\": f.documentation,\n"
      "  \"samples\": [{{\"name\": s.name, \"labels\": s.labels, \"value\": s.value}}\n"
      "              for s in f.samples]}}\n"
      "  for f in p(open(sys.argv[1]).read())}}, allow_nan=False))' {} 2>&1",
      path);
  std::string out;
  int status = -1;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    status = pclose(pipe);
  }
  std::remove(path);
  EXPECT_EQ(status, 0) << out;
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

// The value of the one sample of `family` named `sample` whose labels include `labels`;
// nullopt when there is none.
inline std::optional<double> SampleValue(const nlohmann::json& families, const std::string& family,
                                         const std::string& sample, const nlohmann::json& labels) {
  if (!families.is_object() || !families.contains(family)) return std::nullopt;
  for (const auto& s : families[family]["samples"]) {
    if (s["name"] != sample) continue;
    bool match = true;
    for (const auto& [k, v] : labels.items()) match = match && s["labels"].value(k, "") == v;
    if (match) return s["value"].get<double>();
  }
  return std::nullopt;
}

}  // namespace trelvix::kube::runtime::testing
