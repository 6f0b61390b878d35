#pragma once

#include <filesystem>

namespace devservice {

// Layout of a state folder; nothing under it is ever named after client input.
struct StateDir {
  std::filesystem::path root;

  std::filesystem::path database() const { return root / "state.db"; }
  std::filesystem::path caCert() const { return root / "ca.pem"; }
  std::filesystem::path tls() const { return root / "tls"; }
  std::filesystem::path caKey() const { return tls() / "ca-key.pem"; }
  std::filesystem::path serverCert() const { return tls() / "server.pem"; }
  std::filesystem::path serverKey() const { return tls() / "server-key.pem"; }
  std::filesystem::path packages() const { return root / "packages"; }
};

}  // namespace devservice
