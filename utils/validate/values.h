#pragma once

// The membership rules of the enumerations the definition rule set checks, built once from
// the API package's value lists.

#include "utils/validate/rules.h"

namespace trelvix::validate {

const InRuleStr& InSettingFrom();
const InRuleStr& InDependencySettingFrom();
const InRuleStr& InFlagFrom();
const InRuleStr& InFlagTo();
const InRuleStr& InTopologyFormat();
const InRuleStr& InNetworkMode();

}  // namespace trelvix::validate
