#include "platform/proto/testing/oracle.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/proto/registry.h"

namespace trelvix::proto::testing {

namespace pb = google::protobuf;

std::string Gunzip(std::span<const std::uint8_t> gz) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  int r = Z_OK;
  char buf[1 << 16];
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END) << "corrupt compressed descriptor";
  inflateEnd(&zs);
  return out;
}

Oracle::Oracle() {
  std::vector<pb::FileDescriptorProto> pending;
  for (const auto& [f, gz] : GlobalRegistry().Files()) {
    pb::FileDescriptorProto fdp;
    if (!fdp.ParseFromString(Gunzip(gz))) {
      ADD_FAILURE() << f << ": registered descriptor does not parse";
      return;
    }
    EXPECT_EQ(fdp.name(), f);
    pending.push_back(std::move(fdp));
  }
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      bool ready = true;
      for (const auto& dep : it->dependency()) ready = ready && pool_.FindFileByName(dep);
      if (!ready) {
        ++it;
        continue;
      }
      if (pool_.BuildFile(*it) == nullptr) {
        ADD_FAILURE() << it->name() << ": libprotobuf rejects the registered descriptor";
        return;
      }
      it = pending.erase(it);
      progress = true;
    }
  }
  if (!pending.empty()) {
    ADD_FAILURE() << pending.front().name() << " imports a file never registered";
    return;
  }
  ok_ = true;
}

const pb::FileDescriptor* Oracle::File(std::string_view name) const {
  const pb::FileDescriptor* f = pool_.FindFileByName(std::string(name));
  EXPECT_NE(f, nullptr) << name;
  return f;
}

const pb::Descriptor* Oracle::Message(std::string_view full_name) const {
  const pb::Descriptor* d = pool_.FindMessageTypeByName(std::string(full_name));
  EXPECT_NE(d, nullptr) << full_name;
  return d;
}

pb::FileDescriptorProto Oracle::FileProto(std::string_view name) const {
  pb::FileDescriptorProto fdp;
  EXPECT_TRUE(fdp.ParseFromString(Gunzip(GlobalRegistry().FindFile(name)))) << name;
  return fdp;
}

std::unique_ptr<pb::Message> Oracle::New(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
}

std::unique_ptr<pb::Message> Oracle::Parse(std::string_view full_name,
                                           std::span<const std::uint8_t> bytes) {
  const pb::Descriptor* d = Message(full_name);
  if (d == nullptr) return nullptr;
  auto m = New(d);
  EXPECT_TRUE(m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << full_name;
  EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty()) << full_name;
  return m;
}

std::string Oracle::Deterministic(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream sos(&out);
    pb::io::CodedOutputStream cos(&sos);
    cos.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&cos);
  }
  return out;
}

}  // namespace trelvix::proto::testing
