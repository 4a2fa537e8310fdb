/*
 * Reads, creates and prunes the metadata of JSON objects, and provides the timestamps, UIDs,
 * random suffixes, name checks and base64 text that go with such objects. The only state that
 * changes between calls is the random generator, one per thread, that NewUid and RandomSuffix draw
 * from. Name checks report through their return text, where an empty string means valid;
 * PruneObjectMeta edits its object in place.
 */
#include "devserver/object_meta.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <random>
#include <regex>

namespace trelvix::devserver {
namespace {

// Each thread seeds its own generator on first use, so drawing numbers needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string MetaString(const nlohmann::json& object, const char* field) {
  if (!object.is_object()) return "";
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return "";
  auto f = m->find(field);
  if (f == m->end() || !f->is_string()) return "";
  return f->get<std::string>();
}

// The reference points into `object`, so it is good only while that metadata member stays in
// place. A metadata of another type, such as a string, is overwritten.
nlohmann::json& Meta(nlohmann::json& object) {
  nlohmann::json& m = object["metadata"];
  if (!m.is_object()) m = nlohmann::json::object();
  return m;
}

void PruneObjectMeta(nlohmann::json& object, std::vector<std::string>& unknown) {
  using Fields = std::span<const std::string_view>;
  static constexpr std::string_view kMeta[] = {
      "name", "generateName", "namespace", "selfLink", "uid", "resourceVersion", "generation",
      "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "labels",
      "annotations", "ownerReferences", "finalizers", "managedFields"};
  static constexpr std::string_view kOwner[] = {"apiVersion", "kind", "name", "uid",
                                                "controller", "blockOwnerDeletion"};
  static constexpr std::string_view kManaged[] = {"manager", "operation", "apiVersion", "time",
                                                  "fieldsType", "fieldsV1", "subresource"};
  auto prune = [&](nlohmann::json& o, Fields known, const std::string& path) {
    if (!o.is_object()) return;
    for (auto it = o.begin(); it != o.end();) {
      if (std::find(known.begin(), known.end(), it.key()) != known.end()) {
        ++it;
      } else {
        // The key is copied out before the erase, which invalidates `it`; erase returns the next
        // member, so the loop must not advance again.
        unknown.push_back(path + "." + it.key());
        it = o.erase(it);
      }
    }
  };
  auto list = [&](nlohmann::json& meta, const char* key, Fields known) {
    auto l = meta.find(key);
    if (l == meta.end() || !l->is_array()) return;
    for (size_t i = 0; i < l->size(); ++i)
      prune((*l)[i], known, fmt::format("metadata.{}[{}]", key, i));
  };
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return;
  prune(*m, kMeta, "metadata");
  list(*m, "ownerReferences", kOwner);
  list(*m, "managedFields", kManaged);
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string NowRfc3339() {
  // Without the floor, %S would print fractions of a second.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

std::string NewUid() {
  std::uniform_int_distribution<uint64_t> dist;
  uint64_t hi = dist(Rng()), lo = dist(Rng());
  // Bits 12 to 15 of `hi` become 4, the first digit of the third group; the top two bits of `lo`
  // become 10, so the fourth group starts with 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff,
                     hi & 0xffff, lo >> 48, lo & 0xffffffffffffULL);
}

std::string RandomSuffix(size_t length) {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::uniform_int_distribution<size_t> dist(0, kAlphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kAlphabet[dist(Rng())];
  return out;
}

std::string CheckDnsSubdomain(std::string_view name) {
  static const std::regex kRe(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
  // The length is tested first, so the regex never runs on more than 253 characters; an empty name
  // reaches it and fails, since one character is required.
  if (name.size() > 253) return "must be no more than 253 characters";
  if (!std::regex_match(name.begin(), name.end(), kRe)) {
    return "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, "
           "'-' or '.', and must start and end with an alphanumeric character (e.g. "
           "'example.com', regex used for validation is "
           "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  }
  return "";
}

std::string CheckDnsLabel(std::string_view name) {
  static const std::regex kRe(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?)");
  if (name.size() > 63) return "must be no more than 63 characters";
  if (!std::regex_match(name.begin(), name.end(), kRe)) {
    return "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
           "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
           "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
  }
  return "";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" becomes the indexes 19, 22, 5 and 46: "TWFu".
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(n >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, filled up with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t n = uint8_t(data[i]) << 16;
    if (rest == 2) n |= uint8_t(data[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Data after a '=' is refused, so padding can only stand at the end; `out` then keeps the
    // bytes decoded so far.
    if (pad > 0) return false;
    size_t v = kBase64.find(c);
    if (v == std::string_view::npos) return false;
    // Bits shifted out of the top of `acc` are already written. For "TWFu", T and W make 12 bits:
    // the upper 8 give 'M' and 4 wait for the next character.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return pad <= 2;
}

}  // namespace trelvix::devserver
