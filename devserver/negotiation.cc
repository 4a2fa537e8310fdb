/*
 * Decides from the Accept header how an answer is written, and then writes it. ParseAccept orders
 * the header's clauses and Negotiate pairs them with kOffers until a caller's test agrees; the
 * outcome travels as an OutputMedia, which the shaping and encoding functions take as input.
 * ShapeAnswer and ShapeWatchObject reduce objects to their metadata when the client asked for
 * that, and EncodeAnswer and ContentTypeOf must get the same OutputMedia so that body and header
 * agree. A request that cannot be met becomes a 406 error.
 */
#include "devserver/negotiation.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "devserver/api_status.h"
#include "devserver/object_meta.h"
#include "devserver/yaml_json.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

struct Clause {
  std::string type, subtype;
  double q = 1;
  std::map<std::string, std::string> params;
};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Gives at least one piece, even for empty input, so callers may read element 0 unchecked; "a,,b"
// gives three, the middle one empty. The pieces are views into the text of s, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A q that does not read as a number counts as 0, as in the real server's parser.
double ParseQ(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double q = std::strtod(s.c_str(), &end);
  // strtod skips leading blanks and stops at the first odd character, so both ends are checked: "
  // 0.5" and "0.5x" count as 0. The caller passes the text untrimmed for this reason.
  bool whole = !s.empty() && s[0] != ' ' && s[0] != '\t' && end == s.c_str() + s.size();
  return whole ? q : 0;
}

// The clauses of an Accept header, highest q first and then concrete types before
// wildcards, in the header's order otherwise. A clause of neither "type/subtype" nor "*"
// is passed over.
std::vector<Clause> ParseAccept(std::string_view header) {
  std::vector<Clause> out;
  for (std::string_view part : Split(header, ',')) {
    std::vector<std::string_view> pieces = Split(part, ';');
    std::vector<std::string_view> range = Split(pieces[0], '/');
    Clause c;
    c.type = TrimSpaces(range[0]);
    if (range.size() == 1 && c.type == "*") {
      c.subtype = "*";
    } else if (range.size() == 2) {
      c.subtype = TrimSpaces(range[1]);
    } else {
      continue;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      size_t eq = pieces[i].find('=');
      // A parameter without '=' is ignored and the clause kept.
      if (eq == std::string_view::npos) continue;
      std::string token(TrimSpaces(pieces[i].substr(0, eq)));
      if (token == "q") {
        c.q = ParseQ(pieces[i].substr(eq + 1));
      } else {
        c.params[token] = TrimSpaces(pieces[i].substr(eq + 1));
      }
    }
    out.push_back(std::move(c));
  }
  // The real server's ordering, which is not a strict weak order (a lower q with a concrete
  // type can rank before a wildcard): an insertion sort reproduces what it does with it.
  auto before = [](const Clause& a, const Clause& b) {
    if (a.q > b.q) return true;
    if (a.type != "*" && b.type == "*") return true;
    return a.subtype != "*" && b.subtype == "*";
  };
  for (size_t i = 1; i < out.size(); ++i) {
    // std::sort requires a strict weak order and its behaviour is undefined without one. Here a
    // clause moves left past its neighbour while before() holds and stops at the first that it
    // does not, so equal clauses keep the header's order.
    for (size_t j = i; j > 0 && before(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
  }
  return out;
}

enum class Offer { kJson, kYaml, kProtobuf };

// One media type on offer; streams tells whether a clause with stream=watch may pick it.
struct OfferInfo {
  Offer offer;
  const char* type;
  const char* subtype;
  bool streams;
};

// In the order the real server lists them.
constexpr OfferInfo kOffers[] = {
    {Offer::kJson, "application", "json", true},
    {Offer::kYaml, "application", "yaml", false},
    {Offer::kProtobuf, "application", "vnd.kubernetes.protobuf", true}};

// The target named by a clause's "as", "g" and "v" parameters; one that was not given stays empty.
struct Conversion {
  std::string group, version, kind;
};

struct Choice {
  Offer offer;
  std::optional<Conversion> convert;
};

// The first clause and offered type that fit, each clause checked by `allows`.
template <class Allows>
std::optional<Choice> Negotiate(std::string_view header, Allows allows) {
  if (header.empty()) return Choice{Offer::kJson, std::nullopt};
  // A clause with q=0 is not refused: the real server takes q for ordering only.
  for (const Clause& c : ParseAccept(header)) {
    for (const OfferInfo& o : kOffers) {
      bool match = (c.type == o.type && (c.subtype == o.subtype || c.subtype == "*")) ||
                   (c.type == "*" && c.subtype == "*");
      if (!match) continue;
      std::optional<Conversion> convert;
      bool refused = false;
      for (const auto& [k, v] : c.params) {
        if (k == "as" || k == "g" || k == "v") {
          // Any one of the three makes this a conversion request, so an incomplete one is still
          // put to allows and not mistaken for a plain media type.
          if (!convert) convert.emplace();
          (k == "as" ? convert->kind : k == "g" ? convert->group : convert->version) = v;
        } else if (k == "stream" && !v.empty() && (!o.streams || v != "watch")) {
          // "stream=watch" rules out YAML, any other non-empty value rules out every offer, and
          // unknown parameters such as charset have no effect.
          refused = true;
        }
      }
      // A pair that is turned down does not end the search; the next offer is tried, then the next
      // clause.
      if (!refused && allows(o.offer, convert)) return Choice{o.offer, std::move(convert)};
    }
  }
  return std::nullopt;
}

Error NotAcceptable(std::string message) {
  return MakeApiError({.code = 406, .reason = "NotAcceptable", .message = std::move(message)});
}

// Keeps nothing of the object but its metadata. Where that is missing or not an object, an empty
// one stands in, so the member is present either way.
json PartialObjectMetadata(const std::string& api_version, const json& object) {
  json out = {{"kind", "PartialObjectMetadata"}, {"apiVersion", api_version}};
  auto meta = object.find("metadata");
  out["metadata"] = meta != object.end() && meta->is_object() ? *meta : json::object();
  return out;
}

bool IsStatus(const json& body) {
  // is_object comes first because value() throws on any other JSON type.
  return body.is_object() && body.value("kind", "") == "Status" &&
         body.value("apiVersion", "") == "v1";
}

bool IsList(const json& body) {
  auto items = body.find("items");
  return items != body.end() && items->is_array();
}

}  // namespace

Result<OutputMedia> NegotiateOutput(std::string_view accept) {
  // With "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" the first clause is
  // turned down here and the second gives plain JSON.
  auto choice = Negotiate(accept, [](Offer offer, const std::optional<Conversion>& convert) {
    if (offer == Offer::kProtobuf) return false;  // not produced here
    if (!convert) return true;
    // Tables are not produced here either: kubectl names JSON after them.
    return convert->group == "meta.k8s.io" &&
           (convert->version == "v1" || convert->version == "v1beta1") &&
           (convert->kind == "PartialObjectMetadata" ||
            convert->kind == "PartialObjectMetadataList");
  });
  if (!choice) {
    return std::unexpected(NotAcceptable(
        "only the following media types are accepted: application/json, application/yaml, "
        "application/vnd.kubernetes.protobuf"));
  }
  OutputMedia media;
  // Protobuf cannot reach this line, since the test above turns it down.
  media.format = choice->offer == Offer::kYaml ? MediaFormat::kYaml : MediaFormat::kJson;
  if (choice->convert) {
    media.as = choice->convert->kind;
    media.as_api_version = "meta.k8s.io/" + choice->convert->version;
  }
  return media;
}

Status CheckWatchable(const OutputMedia& media) {
  // Needed besides NegotiateOutput, which accepts a plain "application/yaml" because it does not
  // know that the request is a watch.
  if (media.format != MediaFormat::kYaml) return {};
  return std::unexpected(
      NotAcceptable("only the following media types are accepted: application/json;stream=watch, "
                    "application/vnd.kubernetes.protobuf;stream=watch"));
}

OutputMedia NegotiateStatusOutput(std::string_view accept) {
  // Accepts protobuf too, but that choice, like no choice at all, leaves the default format. There
  // is no error path, so a Status can still be sent to a client whose Accept header fits nothing.
  auto choice =
      Negotiate(accept, [](Offer, const std::optional<Conversion>& convert) { return !convert; });
  OutputMedia media;
  if (choice && choice->offer == Offer::kYaml) media.format = MediaFormat::kYaml;
  return media;
}

Status CheckShape(const OutputMedia& media, const ResourceType& type, bool list) {
  // Passes when both sides say list or both say single object. A list asked for as
  // PartialObjectMetadata, or one object asked for as PartialObjectMetadataList, goes on to the
  // 406.
  if (media.as.empty() || list == (media.as == "PartialObjectMetadataList")) return {};
  // The real server names the Go type it holds: unstructured ones for custom resources.
  std::string go_type = type.group.empty() ? "*core." + type.kind : "*unstructured.Unstructured";
  if (list) {
    return std::unexpected(NotAcceptable(fmt::format(
        "you requested {}, but the requested object is a list ({}List)", media.as, go_type)));
  }
  return std::unexpected(NotAcceptable(fmt::format(
      "you requested {}, but the requested object is not a list ({})", media.as, go_type)));
}

Result<json> ShapeAnswer(const OutputMedia& media, const ResourceType& type, json body) {
  // A Status goes out whole, since cutting it down to metadata would lose its message and code.
  if (media.as.empty() || IsStatus(body)) return body;
  bool list = IsList(body);
  if (auto ok = CheckShape(media, type, list); !ok) return std::unexpected(ok.error());
  if (!list) return PartialObjectMetadata(media.as_api_version, body);
  json items = json::array();
  for (const auto& item : body["items"])
    items.push_back(PartialObjectMetadata(media.as_api_version, item));
  // The list's own metadata is carried over, because clients read the resourceVersion to watch
  // from there.
  json out = {{"kind", "PartialObjectMetadataList"},
              {"apiVersion", media.as_api_version},
              {"metadata", body.value("metadata", json::object())},
              {"items", std::move(items)}};
  return out;
}

json ShapeWatchObject(const OutputMedia& media, const json& object) {
  // A watch event carries a single object, so a request for the list form leaves it as it is, and
  // a Status keeps its content.
  if (media.as != "PartialObjectMetadata" || IsStatus(object)) return object;
  return PartialObjectMetadata(media.as_api_version, object);
}

std::string EncodeAnswer(const OutputMedia& media, const json& body) {
  if (media.format == MediaFormat::kYaml) return JsonToYaml(body);
  return DumpJson(body) + "\n";
}

const char* ContentTypeOf(const OutputMedia& media) {
  return media.format == MediaFormat::kYaml ? "application/yaml" : "application/json";
}

}  // namespace trelvix::devserver
