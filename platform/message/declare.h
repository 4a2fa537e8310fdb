#pragma once

// What a generated header declares of its messages beyond the structs: the per-message entry
// points of the engines, instantiated once in the message's own .pb.cc (message_impl.h), so
// no other unit instantiates an engine for that message again; a message holding another
// calls the other's entry points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/proto/message.h"

namespace trelvix::proto::wire {
struct Out;
template <class M>
std::size_t SizeOf(const M& m);
template <class M>
std::uint8_t* WriteBack(const M& m, std::uint8_t* p, Out& err);
template <class M>
Status Decode(M& m, const std::uint8_t* d, std::size_t n, int depth);
}  // namespace trelvix::proto::wire

namespace trelvix::proto::text {
template <class M>
void AppendText(std::string& out, const M& m);
template <class T>
void AppendPlain(std::string& out, const T& v);
}  // namespace trelvix::proto::text

namespace trelvix::json {
class Reader;
template <class M>
Status EncodeMembers(std::string& out, const M& m, bool& first);
template <class M>
Status EncodeObject(std::string& out, const M& m);
template <class M>
Status DecodeObject(Reader& r, M& m);
template <class M>
bool DecodeMember(Reader& r, M& m, std::string_view key, Status& st);
}  // namespace trelvix::json

namespace trelvix::reflect {
struct Type;
template <class T>
const Type& TypeOf();
}  // namespace trelvix::reflect

// The entry points of message M (a fully qualified name), as instantiated elsewhere.
#define TRELVIX_MESSAGE_ENTRY_POINTS(PREFIX, M)                                            \
  PREFIX template class ::trelvix::proto::Message<M>;                                      \
  PREFIX template std::size_t trelvix::proto::wire::SizeOf<M>(const M&);                   \
  PREFIX template std::uint8_t* trelvix::proto::wire::WriteBack<M>(const M&, std::uint8_t*, \
                                                                   trelvix::proto::wire::Out&); \
  PREFIX template trelvix::Status trelvix::proto::wire::Decode<M>(M&, const std::uint8_t*,  \
                                                                  std::size_t, int);        \
  PREFIX template void trelvix::proto::text::AppendText<M>(std::string&, const M&);         \
  PREFIX template void trelvix::proto::text::AppendPlain<M>(std::string&, const M&);        \
  PREFIX template trelvix::Status trelvix::json::EncodeMembers<M>(std::string&, const M&,   \
                                                                   bool&);                  \
  PREFIX template trelvix::Status trelvix::json::EncodeObject<M>(std::string&, const M&);   \
  PREFIX template trelvix::Status trelvix::json::DecodeObject<M>(trelvix::json::Reader&, M&); \
  PREFIX template bool trelvix::json::DecodeMember<M>(trelvix::json::Reader&, M&,           \
                                                      std::string_view, trelvix::Status&);  \
  PREFIX template const trelvix::reflect::Type& trelvix::reflect::TypeOf<M>()

#define TRELVIX_DECLARE_MESSAGE(M) TRELVIX_MESSAGE_ENTRY_POINTS(extern, M)
