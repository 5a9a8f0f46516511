#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// OpenSSL's key type, named here so that its headers stay out of ours.
struct evp_pkey_st;

namespace velquist {

// Told by the window, `velquist update` and Tallowin when a package is not the one the vendor
// signed.
inline constexpr const char* kUpdateSignatureRefused = "升级包签名校验失败，已放弃本次升级";

// The first line of every signed message; it keeps these signatures from meaning anything else.
inline constexpr const char* kUpdateSignatureHeading = "Velquist update package v1";

// What one signature vouches for: the package bytes (by their SHA-256), the version and the
// application name the download service offers them under.
struct UpdateSignatureNote {
    std::string signature;  // base64 of the 64-byte Ed25519 signature
    std::string version;    // "1.0.2.3"
    std::string appName;
};

// A version or application name a signed message can carry: a version as IsVersionText, a name
// non-empty UTF-8 without control characters (so without line breaks).
bool IsSignableVersion(std::string_view version);
bool IsSignableAppName(std::string_view appName);

// The signed bytes: kUpdateSignatureHeading, the lowercase hex SHA-256 of the package, the
// version and the application name, each followed by "\n". Only the last field may hold
// arbitrary text, and it holds no line break, so every message reads back one way only.
std::string UpdateSignedMessage(std::string_view packageSha256Hex, std::string_view version,
                                std::string_view appName);

// Lowercase hex SHA-256 of a whole file; nullopt when it cannot be read. The descriptor form
// reads from the start and leaves the offset at the end.
std::optional<std::string> FileSha256Hex(const std::string& path);
std::optional<std::string> FileSha256Hex(int fd);

// An Ed25519 key: a private one signs (the download service), a public one verifies (the
// program and Tallowin). Owns its OpenSSL handle; any thread, one at a time per object.
class UpdateKey {
  public:
    static std::optional<UpdateKey> Generate();
    // A PEM private key (PKCS #8) or public key (SubjectPublicKeyInfo) of type Ed25519.
    static std::optional<UpdateKey> FromPem(std::string_view pem);
    static std::optional<UpdateKey> FromPemFile(const std::string& path, std::string& error);
    // The vendor's public key, built into the programs.
    static UpdateKey Vendor();

    bool canSign() const { return m_private; }
    std::string privatePem() const;  // "" for a public key
    std::string publicPem() const;

    // Base64 of the signature of `message`; "" when this key cannot sign.
    std::string sign(std::string_view message) const;
    bool verify(std::string_view message, std::string_view signatureBase64) const;

  private:
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    UpdateKey(evp_pkey_st* key, bool isPrivate) : m_key(key), m_private(isPrivate) {}
    std::unique_ptr<evp_pkey_st, Free> m_key;
    bool m_private = false;
};

// The signature of the package file at `packagePath` for `version` and `appName`; "" when the
// file cannot be read, the key cannot sign, or the version or name cannot be signed.
std::string SignUpdatePackage(const UpdateKey& key, const std::string& packagePath,
                              std::string_view version, std::string_view appName);

// Whether `note` is `key`'s signature of the package's bytes (read from the file's start), its
// version and application name.
bool VerifyUpdatePackage(const UpdateKey& key, int packageFd, const UpdateSignatureNote& note);
bool VerifyUpdatePackage(const UpdateKey& key, const std::string& packagePath,
                         const UpdateSignatureNote& note);

// The key updates must be signed with: the PEM public key in `configuredPath` (the hosts setting
// update_key or VELQUIST_UPDATE_KEY) when one is named, else the vendor's. nullopt with `error`
// when the named file holds no usable key: a broken setting never falls back to another key.
std::optional<UpdateKey> TrustedUpdateKey(const std::string& configuredPath, std::string& error);

// The note the program leaves beside a package it has checked, for Tallowin to check again:
// package path + ".sig", a JSON object with "signature", "version" and "appname".
std::string SignatureNotePath(const std::string& packagePath);
bool WriteSignatureNote(const std::string& notePath, const UpdateSignatureNote& note);
// nullopt when the file is missing, too large, or not such an object.
std::optional<UpdateSignatureNote> ReadSignatureNote(const std::string& notePath);

}  // namespace velquist
