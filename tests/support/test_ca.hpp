// A certificate authority made at test time with OpenSSL, and a server certificate it signed for the names
// the tests use: "localhost", the game's domain and every host under it ("*.drakensang.com" by default),
// and the address 127.0.0.1. Clients that trust the CA (the network overrides' "caFile") keep their
// certificate and host name checks on while they talk to a local test server.
//
//   const auto& ca = tovrin_test::TestCa::shared();   // made once per process
//   ca.ca_file();                                      // PEM of the CA, for "caFile" and curl --cacert
//   ca.cert_pem(); ca.key_pem();                       // the server's certificate and key
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovrin_test {

class TestCa {
  public:
    // A CA and a server certificate for `dns_names` (and 127.0.0.1), written under a new temporary folder.
    explicit TestCa(std::vector<std::string> dns_names);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The process-wide one for "localhost", the game's domain and "*." + the game's domain.
    [[nodiscard]] static const TestCa& shared();

    [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
    [[nodiscard]] const std::filesystem::path& cert_file() const { return cert_file_; }
    [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
    [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
    [[nodiscard]] const std::string& key_pem() const { return key_pem_; }

  private:
    std::filesystem::path folder_, ca_file_, cert_file_, key_file_;
    std::string ca_pem_, cert_pem_, key_pem_;
};

} // namespace tovrin_test
