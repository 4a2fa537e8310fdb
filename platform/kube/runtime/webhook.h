#pragma once

// Admission webhooks: the validator contract a kind offers and the builder that registers a
// kind's webhooks with a manager. Nothing serves webhooks in this process, so the builder
// only records what was registered; the records can be read back per manager.

#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::kube {
class RuntimeObject;
}

namespace trelvix::kube::runtime {

class Manager;

// What a kind implements to have its admission requests validated. An error refuses the
// request; no error admits it. The hooks may change the object they are called on.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Status ValidateCreate() = 0;
  // `old` is the object as stored before the update; it may be null.
  virtual Status ValidateUpdate(const kube::RuntimeObject* old) = 0;
  virtual Status ValidateDelete() = 0;
};

// What a kind implements to have defaults filled in on admission.
class Defaulter {
 public:
  virtual ~Defaulter() = default;
  virtual void Default() = 0;
};

// One recorded registration: the kind served and which hooks it offers.
struct WebhookRegistration {
  std::type_index type;
  std::string type_name;
  bool validating = false;
  bool defaulting = false;
};

class WebhookBuilder {
 public:
  explicit WebhookBuilder(Manager& manager) : manager_(&manager) {}

  // The kind whose admission requests the webhooks handle.
  template <class T>
  WebhookBuilder& For() {
    type_ = std::type_index(typeid(T));
    type_name_ = typeid(T).name();
    validating_ = std::is_base_of_v<Validator, T>;
    defaulting_ = std::is_base_of_v<Defaulter, T>;
    return *this;
  }

  // Records the registration with the manager. Fails without a kind, for a kind that
  // offers neither hook, and for a kind registered twice with the same manager.
  Status Complete();

 private:
  Manager* manager_;
  std::type_index type_ = std::type_index(typeid(void));
  std::string type_name_;
  bool validating_ = false;
  bool defaulting_ = false;
};

// A builder bound to the manager.
inline WebhookBuilder NewWebhookManagedBy(Manager& manager) { return WebhookBuilder(manager); }

// The registrations completed with this manager, in order.
std::vector<WebhookRegistration> RegisteredWebhooks(const Manager& manager);

// Drops the records of a manager (for a manager about to be destroyed).
void ForgetWebhooks(const Manager& manager);

}  // namespace trelvix::kube::runtime
