/*
 * Builds a throw-away TLS identity with OpenSSL. MakeLoopbackIdentity assembles the subjectAltName
 * list, MakeCertificateAuthority makes a self-signed authority, and IssueServerCertificate signs a
 * server certificate with that authority's key. Each certificate starts in StartCertificate, which
 * makes a P-256 key and the shared fields, then gets its extensions and signature and is turned
 * into PEM by FinishCertificate. Failures come back as std::nullopt, with error holding OpenSSL's
 * earliest queued error.
 */
#include "tools/search_standin/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

namespace velquist::standin {

// Defined here so that the header can name the deleters without including OpenSSL.
void X509Free::operator()(x509_st* certificate) const { X509_free(certificate); }
void PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// Appends only the earliest queued OpenSSL error, then clears the queue so a later message does
// not pick up stale entries.
std::string OpenSslError(const char* what) {
    std::string text = what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// `issuer` null: the certificate signs itself.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names the issuer that extensions such as authorityKeyIdentifier read from; the
    // subject is always the certificate being built.
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    const std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the extension built here is freed on return whether or not
    // adding it succeeded.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool SetRandomSerial(X509* certificate) {
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    serial[0] &= 0x7F;  // a positive serial
    std::uint64_t value = 0;
    // Folds the bytes big-endian: 0x01, 0x02 … 0x08 give 0x0102030405060708.
    for (unsigned char byte : serial) value = (value << 8) | byte;
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), value) == 1;
}

// A new key and a certificate for it with the fields every certificate here shares; the
// caller adds its extensions and signs.
bool StartCertificate(TlsCredentials& made, const std::string& commonName, std::string& error) {
    // P-256 rather than RSA: made in about a millisecond, and every TLS client accepts it.
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    // One check covers both allocations; the caller's unique_ptrs free whichever one succeeded.
    if (!made.key || certificate == nullptr) {
        error = OpenSslError("cannot generate a key or a certificate");
        return false;
    }
    X509_NAME* name = X509_get_subject_name(certificate);
    // Version value 2 means X.509 v3, which extensions require. Validity begins an hour back so
    // small clock differences do not make the certificate not yet valid. The && chain stops at the
    // first failing step.
    const bool ok = X509_set_version(certificate, 2) == 1 && SetRandomSerial(certificate) &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600) != nullptr &&
                    X509_set_pubkey(certificate, made.key.get()) == 1 &&
                    X509_NAME_add_entry_by_txt(
                        name, "CN", MBSTRING_UTF8,
                        reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
    if (!ok) error = OpenSslError("cannot fill in the certificate");
    return ok;
}

bool FinishCertificate(TlsCredentials& made, std::string& error) {
    const std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), made.certificate.get()) != 1) {
        error = OpenSslError("cannot write the certificate as PEM");
        return false;
    }
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied before the BIO is freed on
    // return.
    const long length = BIO_get_mem_data(pem.get(), &data);
    made.certificatePem.assign(data, static_cast<std::size_t>(length));
    return true;
}

}  // namespace

std::optional<TlsCredentials> MakeCertificateAuthority(const std::string& commonName,
                                                       std::string& error) {
    TlsCredentials authority;
    if (!StartCertificate(authority, commonName, error)) return std::nullopt;
    X509* certificate = authority.certificate.get();
    // Issuer equals subject, so the certificate is self-signed; pathlen:0 lets it sign only
    // end-entity certificates. Its subject key identifier is what a server certificate's
    // keyid:always reference takes.
    const bool ok =
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1 &&
        AddExtension(certificate, nullptr, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
        AddExtension(certificate, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign") &&
        AddExtension(certificate, nullptr, NID_subject_key_identifier, "hash") &&
        X509_sign(certificate, authority.key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = OpenSslError("cannot build the authority's certificate");
        return std::nullopt;
    }
    if (!FinishCertificate(authority, error)) return std::nullopt;
    return authority;
}

std::optional<TlsCredentials> IssueServerCertificate(const TlsCredentials& authority,
                                                     const std::string& commonName,
                                                     const std::string& subjectAltNames,
                                                     std::string& error) {
    TlsCredentials server;
    if (!StartCertificate(server, commonName, error)) return std::nullopt;
    X509* certificate = server.certificate.get();
    X509* issuer = authority.certificate.get();
    const bool ok =
        X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1 &&
        AddExtension(certificate, issuer, NID_subject_alt_name, subjectAltNames.c_str()) &&
        AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(certificate, issuer, NID_key_usage, "critical,digitalSignature") &&
        AddExtension(certificate, issuer, NID_ext_key_usage, "serverAuth") &&
        AddExtension(certificate, issuer, NID_authority_key_identifier, "keyid:always") &&
        X509_sign(certificate, authority.key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = OpenSslError("cannot build the server's certificate");
        return std::nullopt;
    }
    if (!FinishCertificate(server, error)) return std::nullopt;
    return server;
}

std::optional<TlsIdentity> MakeLoopbackIdentity(const std::vector<std::string>& extraNames,
                                                std::string& error) {
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& name : extraNames) {
        // A comma or colon would smuggle in another entry of OpenSSL's list.
        if (name.empty() || name.find_first_of(",:") != std::string::npos) {
            error = "not a host name for the certificate: " + name;
            return std::nullopt;
        }
        names += ",DNS:" + name;
    }
    // Each call makes a fresh authority with a new key, so a CA file from one identity does not
    // verify another identity's server certificate.
    auto authority = MakeCertificateAuthority("Velquist search stand-in CA", error);
    if (!authority) return std::nullopt;
    auto server = IssueServerCertificate(*authority, "127.0.0.1", names, error);
    if (!server) return std::nullopt;
    return TlsIdentity{std::move(*server), std::move(*authority)};
}

}  // namespace velquist::standin
