#pragma once

namespace trelvix::apis::service::v1 {

// Initialises the service package once: the error values of every proto file (in file-name
// order), then each file's protobuf registrations (messages and map entries, descriptor).
// Called from the process's single initialisation point before anything uses the package.
void Init();

}  // namespace trelvix::apis::service::v1
