#pragma once

// A base with a virtual destructor, as the kinds' object bases have: a holder's implicit
// destructor is then defined where its class ends, so what it holds must be complete there.

namespace trelvix::protogen::testdata {

template <class M>
struct Dynamic {
  virtual ~Dynamic() = default;
  virtual const char* Which() const { return "dynamic"; }
};

}  // namespace trelvix::protogen::testdata
