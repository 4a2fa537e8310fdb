#pragma once

// libprotobuf as an independent reader of our encodings, for tests: it builds the descriptors
// that our packages registered and decodes our bytes with DynamicMessage. Failures are
// reported as test failures where they happen.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::proto::testing {

// The gzip-compressed descriptors of the registry are inflated with zlib.
std::string Gunzip(std::span<const std::uint8_t> gz);

class Oracle {
 public:
  // Builds every file registered so far (call the packages' Init first), each once its
  // imports are in the pool. ok() tells whether all of them were built.
  Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  bool ok() const { return ok_; }
  const google::protobuf::DescriptorPool& pool() const { return pool_; }
  const google::protobuf::FileDescriptor* File(std::string_view name) const;
  const google::protobuf::Descriptor* Message(std::string_view full_name) const;
  // The registered descriptor of `name` as the registry holds it.
  google::protobuf::FileDescriptorProto FileProto(std::string_view name) const;

  // An empty message of the type.
  std::unique_ptr<google::protobuf::Message> New(const google::protobuf::Descriptor* d);
  // Decodes `bytes` as `full_name`; a failed parse or a field libprotobuf does not know is a
  // test failure. Never null when the type exists.
  std::unique_ptr<google::protobuf::Message> Parse(std::string_view full_name,
                                                   std::span<const std::uint8_t> bytes);

  // libprotobuf's deterministic encoding.
  static std::string Deterministic(const google::protobuf::Message& m);

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  bool ok_ = false;
};

}  // namespace trelvix::proto::testing
