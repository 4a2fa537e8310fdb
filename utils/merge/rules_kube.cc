#include "utils/merge/rules.h"

namespace trelvix::utils::merge {

// The pod, service and metadata list rows join once those records are generated.
void InstallKubeRules(Options&) {}

}  // namespace trelvix::utils::merge
