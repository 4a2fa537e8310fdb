#include "platform/proto/skip.h"

#include <limits>

#include "platform/proto/varint.h"

namespace trelvix::proto {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}

Result<std::int64_t> Skip(std::span<const std::uint8_t> data, const FileErrors& errors) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  std::size_t p = 0;
  std::int64_t depth = 0;
  auto varint_error = [&](wire::VarintResult r) -> std::unexpected<Error> {
    return std::unexpected(r == wire::VarintResult::kOverflow ? errors.ErrIntegerOverflow
                                                              : ErrUnexpectedEOF());
  };
  while (p < n) {
    std::uint64_t tag = 0;
    if (auto r = wire::ReadVarint(d, n, p, tag); r != wire::VarintResult::kOk) {
      return varint_error(r);
    }
    int wt = static_cast<int>(tag & 7);
    switch (wt) {
      case 0: {
        std::uint64_t ignored;
        if (auto r = wire::ReadVarint(d, n, p, ignored); r != wire::VarintResult::kOk) {
          return varint_error(r);
        }
        break;
      }
      case 1:
        p += 8;
        break;
      case 2: {
        std::uint64_t raw = 0;
        if (auto r = wire::ReadVarint(d, n, p, raw); r != wire::VarintResult::kOk) {
          return varint_error(r);
        }
        auto len = static_cast<std::int64_t>(raw);
        if (len < 0) return std::unexpected(errors.ErrNegativeLength);
        // An end past the largest position is what a wrapped signed sum would report.
        if (static_cast<std::uint64_t>(len) >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - p) {
          return std::unexpected(errors.ErrNegativeLength);
        }
        p += static_cast<std::size_t>(len);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return std::unexpected(errors.ErrUnexpectedGroupEnd);
        --depth;
        break;
      case 5:
        p += 4;
        break;
      default:
        return Failf("proto: illegal wireType {}", wt);
    }
    if (depth == 0) return static_cast<std::int64_t>(p);
  }
  return std::unexpected(ErrUnexpectedEOF());
}

}  // namespace trelvix::proto
