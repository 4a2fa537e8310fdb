#pragma once

// Decoding error values. Every proto file has its own three sentinels (equal texts, distinct
// identities); unexpected EOF is one value for the whole process.

#include "platform/base/error.h"

namespace trelvix::proto {

struct FileErrors {
  Error ErrNegativeLength;
  Error ErrIntegerOverflow;
  Error ErrUnexpectedGroupEnd;

  // Made in this order: negative length, integer overflow, unexpected group end.
  static FileErrors Make();
};

inline FileErrors FileErrors::Make() {
  Error neg = Error::Sentinel("proto: negative length found during unmarshaling");
  Error ovf = Error::Sentinel("proto: integer overflow");
  Error grp = Error::Sentinel("proto: unexpected end of group");
  return FileErrors{neg, ovf, grp};
}

// The platform's unexpected-end-of-input error, "unexpected EOF".
const Error& ErrUnexpectedEOF();

}  // namespace trelvix::proto
