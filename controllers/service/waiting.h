#pragma once

#include "platform/base/error.h"

namespace trelvix::controllers::service {

// A step returns this (or an error wrapping it) when it waits for something rather than
// fails; HandleStep then records the phase "waiting" instead of "error".
const Error& ErrWaiting();

// The phases the base writes into the common status.
inline constexpr const char* kPhaseError = "error";
inline constexpr const char* kPhaseWaiting = "waiting";

}  // namespace trelvix::controllers::service
