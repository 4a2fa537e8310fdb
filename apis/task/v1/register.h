#pragma once

// The task service package's start-up: the messages of api.proto, their map entries and the
// file descriptor (which also declares the service EventTask) go to the process-wide
// protobuf registry. The package has no kinds and no scheme builder.

namespace trelvix::apis::task::v1 {

// Full name of the service declared in api.proto; nothing serves or calls it.
inline constexpr char kEventTaskService[] = "corvane.task.service.v1.EventTask";

// Initialises the package once: the error values of api.proto, then its 38 messages with
// their map entries, then its descriptor.
void Init();

}  // namespace trelvix::apis::task::v1
