/*
 * Emits the definitions; the macro must precede the include, which otherwise declares them extern.
 */
#define TRELVIX_NLOHMANN_INSTANTIATE
#include "platform/base/nlohmann_json.h"

// The empty argument leaves out extern.
TRELVIX_NLOHMANN_SPECIALISATIONS()
