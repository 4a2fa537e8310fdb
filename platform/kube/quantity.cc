#include "platform/kube/quantity.h"

// Implementation in progress.
