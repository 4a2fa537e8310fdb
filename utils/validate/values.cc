/*
 * Builds one membership rule per enumeration from the API package's value lists, each on the first
 * call of its function, and returns the same object afterwards.
 */
#include "utils/validate/values.h"

#include "apis/service/v1/common_enums.h"
#include "apis/service/v1/definition_ops.h"

namespace trelvix::validate {

namespace sv1 = apis::service::v1;

// Each expansion has its own static; if threads race on the first call, one builds it while the
// others wait.
#define TRELVIX_IN_RULE(fn, values)                          \
  const InRuleStr& fn() {                                    \
    static const InRuleStr rule{MustTypedToStrings(values)}; \
    return rule;                                             \
  }

TRELVIX_IN_RULE(InSettingFrom, sv1::kSettingFromValues)
TRELVIX_IN_RULE(InDependencySettingFrom, sv1::kDependencySettingFromValues)
TRELVIX_IN_RULE(InFlagFrom, sv1::kFlagFromValues)
TRELVIX_IN_RULE(InFlagTo, sv1::kFlagToValues)
TRELVIX_IN_RULE(InTopologyFormat, sv1::kTopologyFormatValues)
TRELVIX_IN_RULE(InNetworkMode, sv1::kNetworkModeValues)

#undef TRELVIX_IN_RULE

}  // namespace trelvix::validate
