#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// OpenSSL's own struct tags, so this header needs no OpenSSL include.
struct x509_st;
struct evp_pkey_st;

namespace velquist::standin {

struct X509Free {
    void operator()(x509_st* certificate) const;
};
struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
};

// A certificate and its key, with the certificate as PEM text.
struct TlsCredentials {
    std::unique_ptr<x509_st, X509Free> certificate;
    std::unique_ptr<evp_pkey_st, PkeyFree> key;
    std::string certificatePem;
};

// A throw-away certificate authority of its own (EC P-256, valid from an hour ago for thirty
// days), which clients are told to trust through a CA file: they then check the servers it
// issues for like any other, names included.
std::optional<TlsCredentials> MakeCertificateAuthority(const std::string& commonName,
                                                       std::string& error);

// A server certificate issued by `authority` for `subjectAltNames` (OpenSSL's form:
// "IP:127.0.0.1,DNS:localhost").
std::optional<TlsCredentials> IssueServerCertificate(const TlsCredentials& authority,
                                                     const std::string& commonName,
                                                     const std::string& subjectAltNames,
                                                     std::string& error);

// What the stand-in serves with: a server certificate for 127.0.0.1 and localhost, and the
// authority that issued it, whose certificate clients trust through their CA file.
struct TlsIdentity {
    TlsCredentials server;
    TlsCredentials authority;
};

// `extraNames`: host names the server's certificate covers besides 127.0.0.1 and localhost.
std::optional<TlsIdentity> MakeLoopbackIdentity(const std::vector<std::string>& extraNames,
                                                std::string& error);

}  // namespace velquist::standin
