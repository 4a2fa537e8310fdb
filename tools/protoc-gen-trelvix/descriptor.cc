#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <stdexcept>

#include "generator.h"
#include "model.h"
#include "trelvix/options.pb.h"

namespace trelvix::protogen {

namespace {

void CleanMessage(pb::DescriptorProto* m) {
  for (auto& f : *m->mutable_field()) f.clear_options();
  for (auto& n : *m->mutable_nested_type()) CleanMessage(&n);
  if (m->has_options()) {
    m->mutable_options()->ClearExtension(trelvix::cpp_base);
    m->mutable_options()->ClearExtension(trelvix::cpp_base_include);
    if (m->options().ByteSizeLong() == 0) m->clear_options();
  }
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer. Level 9 and no timestamp keep the
  // bytes stable from build to build.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string RegisteredDescriptor(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto p;
  file->CopyTo(&p);
  // protoc's JSON names (lowerCamelCase of the protobuf name; equal to it unless the name
  // has underscores). Services and their methods are kept as declared.
  file->CopyJsonNameTo(&p);
  p.set_name(BaseName(file->name()));
  p.clear_dependency();
  p.clear_public_dependency();
  p.clear_weak_dependency();
  for (int i = 0; i < file->dependency_count(); ++i) {
    const pb::FileDescriptor* dep = file->dependency(i);
    if (IsOptionsFile(dep)) continue;
    p.add_dependency(BaseName(dep->name()));
  }
  p.clear_options();
  for (auto& m : *p.mutable_message_type()) CleanMessage(&m);
  std::string raw;
  {
    pb::io::StringOutputStream sos(&raw);
    pb::io::CodedOutputStream cos(&sos);
    cos.SetSerializationDeterministic(true);
    p.SerializeToCodedStream(&cos);
  }
  return Gzip(raw);
}

}  // namespace trelvix::protogen
