/*
 * Makes a certificate authority and leaf certificates by running the openssl command line through
 * the shell, writing keys, requests, extension files and certificates into one directory. The
 * constructor must create the CA first; issue and self_signed reuse its directory and key type,
 * and issue signs with its key. Files are named after the given name, so a second call with the
 * same name overwrites the first. A failing openssl step throws std::runtime_error.
 */
#include "kvo_testing/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kvo_testing {
namespace {

void run(const std::string& command) {
  // Output is discarded, so the exception carries only the command; any non-zero status, a missing
  // openssl included, throws.
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string key_command(const std::filesystem::path& key, bool ecdsa) {
  if (ecdsa)
    return fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '{}'", key.string());
  return fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}'", key.string());
}

std::string san_text(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

void write_extensions(const std::filesystem::path& file, const std::string& san) {
  std::ofstream out(file);
  out << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth,clientAuth\nsubjectKeyIdentifier=hash\n";
  // An empty list writes no subjectAltName line at all.
  if (!san.empty()) out << "subjectAltName=" << san << "\n";
}

}  // namespace

TestPki::TestPki(std::filesystem::path dir, std::string name, bool ecdsa)
    : dir_(std::move(dir)), name_(std::move(name)), ecdsa_(ecdsa) {
  std::filesystem::create_directories(dir_);
  ca_ = {dir_ / "ca.pem", dir_ / "ca.key"};
  run(key_command(ca_.key, ecdsa_));
  const auto config = dir_ / "ca.cnf";
  {
    // The inner scope closes the stream so the file is complete before openssl reads it; req needs
    // the distinguished_name section even though -subj supplies the name.
    std::ofstream out(config);
    out << "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:TRUE\n"
           "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n";
  }
  // -extensions v3 selects the CA:TRUE section; the certificate is valid for 30 days.
  run(fmt::format("openssl req -new -x509 -key '{}' -out '{}' -days 30 -subj '/CN={}' -config '{}' -extensions v3",
                  ca_.key.string(), ca_.cert.string(), name_, config.string()));
}

IssuedCertificate TestPki::issue(const std::string& name, const std::vector<std::string>& dns,
                                 const std::vector<std::string>& ips) const {
  IssuedCertificate out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const auto csr = dir_ / (name + ".csr");
  const auto ext = dir_ / (name + ".ext");
  run(key_command(out.key, ecdsa_));
  run(fmt::format("openssl req -new -key '{}' -out '{}' -subj '/CN={}'", out.key.string(), csr.string(), name));
  write_extensions(ext, san_text(dns, ips));
  // -CAcreateserial makes a serial file when none exists; the extension file marks the result as a
  // non-CA leaf usable for both server and client authentication.
  run(fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial -out '{}' -days 30 -extfile '{}'",
                  csr.string(), ca_.cert.string(), ca_.key.string(), out.cert.string(), ext.string()));
  return out;
}

IssuedCertificate TestPki::self_signed(const std::string& name, const std::vector<std::string>& dns,
                                       const std::vector<std::string>& ips) const {
  IssuedCertificate out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const auto csr = dir_ / (name + ".csr");
  const auto ext = dir_ / (name + ".ext");
  run(key_command(out.key, ecdsa_));
  run(fmt::format("openssl req -new -key '{}' -out '{}' -subj '/CN={}'", out.key.string(), csr.string(), name));
  write_extensions(ext, san_text(dns, ips));
  // -signkey signs with the certificate's own key, so the result does not chain to ca_cert.
  run(fmt::format("openssl x509 -req -in '{}' -signkey '{}' -out '{}' -days 30 -extfile '{}'", csr.string(),
                  out.key.string(), out.cert.string(), ext.string()));
  return out;
}

}  // namespace kvo_testing
