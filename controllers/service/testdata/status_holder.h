#pragma once

// Gives a test kind with a `Status` box whose record embeds CommonStatus the CommonStatus()
// operation of the reconciler base's object contract.

#include "apis/service/v1/common.pb.h"

namespace trelvix::controllers::service::testkind {

template <class Derived>
struct StatusHolder {
  ::trelvix::apis::service::v1::CommonStatus& CommonStatus() {
    return static_cast<Derived&>(*this).Status.Ensure().CommonStatus;
  }
};

}  // namespace trelvix::controllers::service::testkind
