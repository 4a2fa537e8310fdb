#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "utils/validate/errors.h"

namespace trelvix::validate::testing {

// The messages of an outcome, in order.
inline std::vector<std::string> Messages(const Status& s) {
  std::vector<std::string> out;
  for (const auto& e : Errors(s)) out.push_back(e.What());
  return out;
}

// A record read from its JSON form; a fixture that does not parse fails the test.
template <class M>
M FromJSON(std::string_view json) {
  M m;
  auto st = m.UnmarshalJSON(json);
  EXPECT_TRUE(st) << (st ? "" : st.error().What()) << "\n" << json;
  return m;
}

}  // namespace trelvix::validate::testing
