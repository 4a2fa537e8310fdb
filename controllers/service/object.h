#pragma once

// What the common reconciler base needs of a kind. `Kind`: a client object with reflection
// data (a message of ours, so the structural comparison can walk it) and a text form.
// `Object`: a kind that also offers CommonStatus(), the common part of its status, created
// empty when the kind has no status yet. The service kinds, which implement
// apis::service::v1::Object, are such objects.

#include <concepts>
#include <string>

#include "apis/service/v1/common.pb.h"
#include "platform/kube/object.h"
#include "platform/proto/field.h"

namespace trelvix::controllers::service {

template <typename T>
concept Kind = std::derived_from<T, kube::ClientObject> && proto::OwnMessage<T> &&
    std::copyable<T> && requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept Object = Kind<T> && requires(T& t) {
  { t.CommonStatus() } -> std::same_as<apis::service::v1::CommonStatus&>;
};

}  // namespace trelvix::controllers::service
