#pragma once

// Certificates made by the tests: a certificate authority of their own and
// certificates it issues, written as PEM files (openssl command line).

#include <filesystem>
#include <string>
#include <vector>

namespace kvo_testing {

struct IssuedCertificate {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (PKCS#8)
};

class TestPki {
 public:
  // Creates the CA "<name>" (RSA 2048 or ECDSA P-256) in `dir`.
  explicit TestPki(std::filesystem::path dir, std::string name = "kvo test CA", bool ecdsa = true);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_cert() const { return ca_.cert; }
  const std::filesystem::path& ca_key() const { return ca_.key; }

  // A certificate issued by this CA. `dns` and `ips` go into the subject
  // alternative names; the file names derive from `name`.
  IssuedCertificate issue(const std::string& name, const std::vector<std::string>& dns = {"localhost"},
                          const std::vector<std::string>& ips = {"127.0.0.1", "127.0.0.2"}) const;

  // A self-signed certificate (not issued by this CA).
  IssuedCertificate self_signed(const std::string& name, const std::vector<std::string>& dns = {"localhost"},
                                const std::vector<std::string>& ips = {"127.0.0.1", "127.0.0.2"}) const;

 private:
  std::filesystem::path dir_;
  std::string name_;
  bool ecdsa_;
  IssuedCertificate ca_;
};

}  // namespace kvo_testing
