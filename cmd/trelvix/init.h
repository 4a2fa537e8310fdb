#pragma once

namespace trelvix {

// Package set-up of the controller process, in dependency order: registry entries, error
// values, validator slots and merge options. Called once, before the command line is read.
void InitPackages();

}  // namespace trelvix
