#include "cmd/trelvix/init.h"

#include "apis/kubefed/v1alpha1/register.h"
#include "apis/orvel/v1/register.h"
#include "apis/orvel/v1alpha1/register.h"
#include "apis/service/v1/register.h"
#include "apis/task/v1/register.h"
#include "apis/updatablepod/v1/register.h"
#include "controllers/service/init.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "utils/merge/rules.h"
#include "utils/validate/validator.h"

namespace trelvix {

void InitPackages() {
  // The Kubernetes records first: the resource models' descriptors import theirs.
  kube::meta::v1::Init();
  kube::core::v1::Init();
  apis::service::v1::Init();
  validate::Init();  // fills the Definition kind's validator slot
  apis::orvel::v1::Init();
  apis::task::v1::Init();
  apis::orvel::v1alpha1::Init();
  apis::kubefed::v1alpha1::Init();
  apis::updatablepod::v1::Init();
  utils::merge::InitGlobalOptions();
  controllers::service::Init();
}

}  // namespace trelvix
