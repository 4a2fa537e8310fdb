#pragma once

// A certificate authority and a server certificate signed by it, made at start so a client
// can verify the server with the CA alone (certificate-authority-data of a kubeconfig).

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::devserver {

struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;  // the server certificate's private key
};

// The server certificate names localhost, 127.0.0.1, ::1 and each of `hosts` (names or IP
// addresses) and is valid for one year.
Result<TlsMaterial> MakeTlsMaterial(const std::vector<std::string>& hosts);

}  // namespace trelvix::devserver
