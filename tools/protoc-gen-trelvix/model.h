#pragma once

// What the generator knows about each field: its C++ type, its options and its flags.

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

namespace trelvix::protogen {

namespace pb = google::protobuf;

struct FieldModel {
  const pb::FieldDescriptor* fd = nullptr;
  std::string go_name;
  std::string json;
  std::string cpp_type;     // member type
  std::string value_kind;   // "text","bytes","raw","bool","int32",..,"message","platform"
  std::string elem_type;    // element/value C++ type for lists and maps
  bool embed = false;
  bool inline_json = false;
  bool omitempty = true;
  bool nullable = false;    // element/value/message held by reference
  bool always_wire = false;
  bool same_file = false;
  bool is_list = false;
  bool is_map = false;
  bool secret = false;      // text form masks the values
  bool strict_elements = false;  // an absent list element is an encoding error
  std::string type_name;    // text form: sought name
  std::string qualified;    // text form: replacement
  std::string include;      // header the type needs
};

std::string Namespace(const pb::FileDescriptor* f);
std::string CppMessageName(const pb::Descriptor* d);  // fully qualified
std::string FileStem(const pb::FileDescriptor* f);    // "node" -> "Node"
std::string HeaderPath(const pb::FileDescriptor* f);  // "apis/service/v1/node.pb.h"
std::string DefHeaderPath(const pb::FileDescriptor* f);  // "apis/service/v1/node.pb.def.h"
std::string BaseName(const std::string& path);
bool IsOptionsFile(const pb::FileDescriptor* f);

// Builds the model of one field; returns false with `error` set for unsupported schemas.
bool BuildField(const pb::FieldDescriptor* fd, FieldModel* out, std::string* error);

// The accessor names a message offers, own and borrowed from embedded records.
struct Accessor {
  std::string name;   // "GetPhase"
  std::string path;   // member path to reach it: "CommonStatus." or ""
  bool mutable_ref;   // has a non-const overload
};
std::vector<Accessor> Accessors(const pb::Descriptor* d);

}  // namespace trelvix::protogen
