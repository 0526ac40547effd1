/*
 * Builds a throwaway certificate authority with OpenSSL, has it sign one server certificate, and
 * keeps both certificates and the server's key as PEM text and as files in a temporary folder. The
 * constructor runs the whole chain: the self-signed CA comes first, because signing the server
 * certificate needs the CA's certificate and key. The CA's private key is not kept, so nothing
 * more can be signed once the constructor returns. The folder is deleted with the object.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace tovrin_test {

namespace {

// One deleter for three OpenSSL types: overload resolution picks the matching free function, so
// the handles are released even when check throws.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what);
    }
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

// Parses the value in OpenSSL's configuration syntax and appends the extension. Key identifiers
// are computed from the certificates in the context, so the public key must be set before.
// X509_add_ext stores a copy, hence the free afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: the signer falls back to the certificate itself,
// and a null issuer_key to its own key.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& san) {
    Cert cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    std::random_device rd;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 60 * 60 * 24 * 30 =
    // 2,592,000 seconds (30 days) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject key identifier must come first: in a self-signed certificate, the authority key
    // identifier is taken from it.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signing failed");
    return cert;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the bytes are copied into the string before
    // the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "cannot write a PEM file");
}

} // namespace

TestCa::TestCa(std::vector<std::string> dns_names) {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "tovrin test CA", nullptr, nullptr, true, "");
    Key server_key = make_key();
    std::string san;
    for (const auto& name : dns_names) {
        san += "DNS:" + name + ",";
    }
    san += "IP:127.0.0.1";
    Cert server = make_cert(server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(), ca.get(),
                            ca_key.get(), false, san);
    ca_pem_ = pem_of(ca.get());
    cert_pem_ = pem_of(server.get());
    key_pem_ = pem_of(server_key.get());

    std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-test-ca-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
    folder_ = pattern;
    ca_file_ = folder_ / "ca.pem";
    cert_file_ = folder_ / "server.pem";
    key_file_ = folder_ / "server-key.pem";
    write_file(ca_file_, ca_pem_);
    write_file(cert_file_, cert_pem_);
    write_file(key_file_, key_pem_);
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

const TestCa& TestCa::shared() {
    // A function-local static is built once, on the first call, even when threads race for it; its
    // destructor removes the folder at normal process exit.
    static const TestCa ca({"localhost", "drakensang.com", "*.drakensang.com"});
    return ca;
}

} // namespace tovrin_test
