#pragma once

// What an answer is written as, chosen from the request's Accept header the way the real
// server chooses: the first clause (by q, then by specificity) that this server can
// produce. It produces JSON and YAML, and JSON metadata-only objects
// (as=PartialObjectMetadata and as=PartialObjectMetadataList in meta.k8s.io); it never
// produces protobuf or tables, so a client naming those first gets its next choice.

#include <string>
#include <string_view>

#include "devserver/resource_type.h"
#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

enum class MediaFormat { kJson, kYaml };

struct OutputMedia {
  MediaFormat format = MediaFormat::kJson;
  // "PartialObjectMetadata", "PartialObjectMetadataList", or "" for the object as it is.
  std::string as;
  std::string as_api_version;  // of `as`: "meta.k8s.io/v1" or "meta.k8s.io/v1beta1"
};

// The media of an answer from a resource's endpoint: 406 NotAcceptable when no clause can
// be served.
Result<OutputMedia> NegotiateOutput(std::string_view accept);
// 406 NotAcceptable when `media` cannot be streamed (YAML), for a watch.
Status CheckWatchable(const OutputMedia& media);

// The media of a Status answer, negotiated as the real server writes its errors: with no
// conversion, and JSON when nothing else fits.
OutputMedia NegotiateStatusOutput(std::string_view accept);

// 406 NotAcceptable when the metadata-only shape `media` asks for does not fit the answer:
// a list asked for as one object, or one object as a list.
Status CheckShape(const OutputMedia& media, const ResourceType& type, bool list);

// `body` (an object, a list or a Status) in the shape `media` asks for: a Status as it is,
// the object or list reduced to its metadata; CheckShape's 406 when that does not fit.
Result<nlohmann::json> ShapeAnswer(const OutputMedia& media, const ResourceType& type,
                                   nlohmann::json body);

// One object of a watch event reduced to its metadata, when `media` asks for
// PartialObjectMetadata; otherwise the object as it is.
nlohmann::json ShapeWatchObject(const OutputMedia& media, const nlohmann::json& object);

// The text and content type of an answer body.
std::string EncodeAnswer(const OutputMedia& media, const nlohmann::json& body);
const char* ContentTypeOf(const OutputMedia& media);

}  // namespace trelvix::devserver
