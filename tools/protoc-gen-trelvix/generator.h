#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace trelvix::protogen {

// Emits <file>.pb.h and <file>.pb.cc: message structs, field tables, error values, the skip
// routine and the registration of the file.
class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
};

// The serialized, gzip-compressed descriptor that the file registers: named by its base
// name, without our options, with protoc's JSON names, services included.
std::string RegisteredDescriptor(const google::protobuf::FileDescriptor* file);

}  // namespace trelvix::protogen
