/*
 * Re-encodes, merges and strips messages known only by name, using the protobuf library's dynamic
 * messages in place of generated code. Each operation locks one mutex, brings a shared descriptor
 * pool up to date with the registry, parses the encoded input, and serializes the result
 * deterministically. The lock is held throughout because the parsed messages depend on the pool
 * and factory, which a later call may replace.
 */
#include "platform/proto/bridge.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/proto/registry.h"

namespace trelvix::proto {

namespace pb = google::protobuf;

namespace {

Result<std::string> Gunzip(std::span<const std::uint8_t> gz) {
  z_stream zs{};
  // Window bits of 15 allow the largest window, and the added 16 makes zlib expect a gzip header
  // and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("proto: inflateInit2 failed");
  std::string out;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input also ends here: once no progress is possible, inflate returns Z_BUF_ERROR,
    // so the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail("proto: corrupt compressed file descriptor");
    }
    // Appends only what this round produced: 20000 bytes arrive as 16384 and then 3616.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The pool of the registered descriptors, rebuilt when more files have been registered.
struct Pool {
  // The number of registered files at the last build; a different number triggers a rebuild.
  std::size_t files = 0;
  std::unique_ptr<pb::SimpleDescriptorDatabase> db;
  std::unique_ptr<pb::DescriptorPool> pool;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
};

std::mutex mu;
// The caller must hold mu, and keep it while using the returned pool or messages made from it,
// because a rebuild destroys the old ones. The object itself is never deleted.
Pool& CurrentPool() {
  static Pool* p = new Pool();
  auto files = GlobalRegistry().Files();
  if (p->files != files.size() || !p->pool) {
    auto db = std::make_unique<pb::SimpleDescriptorDatabase>();
    for (const auto& [name, gz] : files) {
      auto raw = Gunzip(gz);
      pb::FileDescriptorProto fdp;
      // A file that cannot be unpacked or parsed is left out, and lookups of its messages then
      // fail as not registered.
      if (raw && fdp.ParseFromString(*raw)) db->Add(fdp);
    }
    // The factory refers to the pool and the pool to the database, so the old ones go in that
    // order: the old pool is destroyed by the next assignment, while its database still exists.
    p->factory.reset();
    p->pool = std::make_unique<pb::DescriptorPool>(db.get());
    p->db = std::move(db);
    p->factory = std::make_unique<pb::DynamicMessageFactory>(p->pool.get());
    p->files = files.size();
  }
  return *p;
}

// Builds a message of the named type at run time and fills it from the bytes. Parsing also fails
// if a required field is missing.
Result<std::unique_ptr<pb::Message>> Parse(Pool& p, std::string_view full_name,
                                           std::span<const std::uint8_t> bytes) {
  const pb::Descriptor* d = p.pool->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return Failf("proto: message {} is not registered", full_name);
  std::unique_ptr<pb::Message> m(p.factory->GetPrototype(d)->New());
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Failf("proto: generic decoding of {} failed", full_name);
  }
  return m;
}

std::vector<std::uint8_t> Serialize(const pb::Message& m, std::vector<std::uint8_t> buf) {
  std::string s;
  {
    // The inner block matters: the coded stream hands over its buffered bytes when destroyed, so s
    // is complete only after the closing brace.
    pb::io::StringOutputStream sos(&s);
    pb::io::CodedOutputStream cos(&sos);
    // Puts map entries in a fixed key order, so equal messages in the same process give equal
    // bytes.
    cos.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&cos);
  }
  buf.insert(buf.end(), s.begin(), s.end());
  return buf;
}

}  // namespace

// Appends the new encoding to buf and returns it, so bytes already there stay in front. On an
// error buf is not handed back.
Result<std::vector<std::uint8_t>> GenericMarshal(std::string_view full_name,
                                                 std::vector<std::uint8_t> buf,
                                                 std::span<const std::uint8_t> encoded) {
  std::lock_guard lock(mu);
  auto m = Parse(CurrentPool(), full_name, encoded);
  if (!m) return std::unexpected(m.error());
  return Serialize(**m, std::move(buf));
}

Result<std::vector<std::uint8_t>> GenericMerge(std::string_view full_name,
                                               std::span<const std::uint8_t> dst,
                                               std::span<const std::uint8_t> src) {
  std::lock_guard lock(mu);
  // Both inputs are parsed from the same pool, so they share one descriptor, which MergeFrom
  // requires.
  Pool& p = CurrentPool();
  auto d = Parse(p, full_name, dst);
  if (!d) return std::unexpected(d.error());
  auto s = Parse(p, full_name, src);
  if (!s) return std::unexpected(s.error());
  (*d)->MergeFrom(**s);
  // Under protobuf merging, fields set in src replace single values of dst and extend its repeated
  // ones. The result is a new buffer; the input bytes stay as they were.
  return Serialize(**d, {});
}

// Removes unknown fields by decoding, clearing them in the message and its nested messages, and
// encoding again, so the known fields may come out in a different byte order than they went in.
Result<std::vector<std::uint8_t>> GenericDiscardUnknown(std::string_view full_name,
                                                        std::span<const std::uint8_t> encoded) {
  std::lock_guard lock(mu);
  auto m = Parse(CurrentPool(), full_name, encoded);
  if (!m) return std::unexpected(m.error());
  (*m)->DiscardUnknownFields();
  return Serialize(**m, {});
}

}  // namespace trelvix::proto
