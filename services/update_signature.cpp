/*
 * Signs and verifies update packages with Ed25519 through OpenSSL. A signed message binds a fixed
 * heading, the package's SHA-256 in hex, the version and the application name. Signing and
 * verifying both build it through UpdateSignedMessage, so the two sides hash and lay out the bytes
 * identically. UpdateKey owns an OpenSSL key loaded from PEM, with a private key tried before a
 * public one. Each function that calls OpenSSL empties the thread's error queue when it returns.
 * TrustedUpdateKey chooses between a configured key file and the built-in vendor key, and the
 * signature note is JSON written beside the package for the updater to read back.
 */
#include "services/update_signature.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "core/file_replace.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "services/envelope.h"
#include "services/update_check.h"

namespace velquist {

namespace {

// The vendor's update key. Its private half never enters the sources: the operator of the
// vendor's download service keeps it as DIR/update-signing.key.
constexpr const char* kVendorUpdateKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAOYUq3iV3oDMyDAf4vMH6DIfenQFv5lqR8PiKisr7UnM=\n"
    "-----END PUBLIC KEY-----\n";

constexpr std::size_t kSignatureBytes = 64;
// 64 bytes make 22 groups of three (the last one partial), hence 88 characters; the partial group
// holds one byte and so ends in "==".
constexpr std::size_t kSignatureBase64Chars = 88;  // 64 bytes, padded with "=="
constexpr std::size_t kKeyFileMaxBytes = 16 * 1024;
constexpr std::size_t kNoteMaxBytes = 64 * 1024;
// The package is hashed in 1 MiB pieces, so memory use stays the same whatever the package size.
constexpr std::size_t kReadPieceBytes = 1 << 20;

// Deleter that lets unique_ptr free a BIO.
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Deleter that lets unique_ptr free a digest context.
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// OpenSSL keeps the reasons of failed calls on a per-thread queue; left there, they would be
// taken for the reasons of a later, unrelated TLS failure on the same thread.
struct ClearErrorsOnExit {
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// Declines to ask for a passphrase: an encrypted key file is unusable here, never a prompt.
int NoPassphrase(char*, int, int, void*) { return 0; }

// A null key gives false, so a failed PEM read is rejected here as well.
bool IsEd25519(const EVP_PKEY* key) { return key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

// The memory BIO's bytes are copied into a string before the BIO is freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating zero: 64 bytes need 88 + 1. A
// non-positive result gives "".
std::string Base64(const unsigned char* bytes, std::size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                        static_cast<int>(size));
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

// '=' is left out, so padding is accepted only in the last two places.
bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The 64 signature bytes of exactly one padded base64 form; nullopt for anything else.
std::optional<std::vector<unsigned char>> SignatureBytes(std::string_view text) {
    // Only the exact form is taken: 88 characters ending in "==" with the alphabet elsewhere.
    // Whitespace, line breaks and other lengths are refused.
    if (text.size() != kSignatureBase64Chars || !text.ends_with("==") ||
        !std::all_of(text.begin(), text.end() - 2, IsBase64Char))
        return std::nullopt;
    // 88 / 4 * 3 = 66 bytes of room, which is what the decoder fills.
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    // The decoder counts the two padding characters as zero bytes.
    if (decoded != static_cast<int>(kSignatureBytes + 2)) return std::nullopt;
    // The two padding zero bytes are dropped, leaving the 64 signature bytes.
    bytes.resize(kSignatureBytes);
    return bytes;
}

// One byte more than the limit is read, so an oversized file is detected. A key file of 16384
// bytes passes, one of 16385 bytes gives nullopt, and an empty file gives "".
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxBytes || in.bad()) return std::nullopt;
    return text;
}

}  // namespace

bool IsSignableVersion(std::string_view version) { return IsVersionText(version); }

// Refuses empty or invalid UTF-8 and any byte below 0x20 (line breaks and tabs among them) or
// 0x7F. Bytes from 0x80 up are allowed as part of UTF-8.
bool IsSignableAppName(std::string_view appName) {
    return !appName.empty() && IsValidUtf8(appName) &&
           std::none_of(appName.begin(), appName.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7F;
           });
}

// For digest "ab12", version "1.0.2" and name "X", the message is "Velquist update package
// v1\nab12\n1.0.2\nX\n".
std::string UpdateSignedMessage(std::string_view packageSha256Hex, std::string_view version,
                                std::string_view appName) {
    std::string message = kUpdateSignatureHeading;
    for (const std::string_view field : {packageSha256Hex, version, appName}) {
        message += '\n';
        message += field;
    }
    message += '\n';
    return message;
}

// Seeks to offset 0 first, so a descriptor that has already been read is hashed whole. EINTR
// retries the read. SHA-256 gives 32 bytes, hence 64 hex characters.
std::optional<std::string> FileSha256Hex(int fd) {
    const ClearErrorsOnExit clearErrors;
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    const MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> buffer(kReadPieceBytes);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::optional<std::string> FileSha256Hex(const std::string& path) {
    const UniqueFd file = AdoptFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    return FileSha256Hex(file.get().fd);
}

void UpdateKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

std::optional<UpdateKey> UpdateKey::Generate() {
    const ClearErrorsOnExit clearErrors;
    // A newly generated key holds both halves, so it is marked private and can sign.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return std::nullopt;
    return UpdateKey(key, true);
}

std::optional<UpdateKey> UpdateKey::FromPem(std::string_view pem) {
    const ClearErrorsOnExit clearErrors;
    // Each attempt reads from a new memory BIO that starts at the PEM's first byte, because the
    // first read advances the BIO's position.
    const auto read = [pem](bool isPrivate) -> EVP_PKEY* {
        const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!bio) return nullptr;
        return isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                         : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
    };
    // A private key is tried first, so a private PEM yields a key that signs. A key of any other
    // type fails IsEd25519 and is freed with its UpdateKey.
    for (const bool isPrivate : {true, false}) {
        UpdateKey key(read(isPrivate), isPrivate);
        if (IsEd25519(key.m_key.get())) return key;
    }
    return std::nullopt;
}

// `error` is set only on failure. It names either the unreadable file or its content.
std::optional<UpdateKey> UpdateKey::FromPemFile(const std::string& path, std::string& error) {
    const auto text = ReadSmallFile(path, kKeyFileMaxBytes);
    if (!text) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    auto key = FromPem(*text);
    if (!key) error = path + " holds no Ed25519 key in PEM form";
    return key;
}

// The built-in PEM is parsed again on each call.
UpdateKey UpdateKey::Vendor() { return *FromPem(kVendorUpdateKeyPem); }

// The private key is written without a cipher. The result is "" for a public key or when OpenSSL
// fails.
std::string UpdateKey::privatePem() const {
    const ClearErrorsOnExit clearErrors;
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!m_private || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        return {};
    return BioText(bio.get());
}

std::string UpdateKey::publicPem() const {
    const ClearErrorsOnExit clearErrors;
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), m_key.get()) != 1) return {};
    return BioText(bio.get());
}

// Ed25519 signs the message itself, so no digest type is given. Any length other than 64 bytes
// counts as failure and gives "".
std::string UpdateKey::sign(std::string_view message) const {
    const ClearErrorsOnExit clearErrors;
    if (!m_private) return {};
    const MdContext context(EVP_MD_CTX_new());
    unsigned char signature[kSignatureBytes];
    std::size_t length = sizeof signature;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kSignatureBytes)
        return {};
    return Base64(signature, length);
}

// A malformed signature text fails before OpenSSL is asked. A private key verifies as well as a
// public one.
bool UpdateKey::verify(std::string_view message, std::string_view signatureBase64) const {
    const ClearErrorsOnExit clearErrors;
    const auto signature = SignatureBytes(signatureBase64);
    const MdContext context(EVP_MD_CTX_new());
    return signature && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Fields are checked before hashing, so a message is never built from a field that could break the
// line layout.
std::string SignUpdatePackage(const UpdateKey& key, const std::string& packagePath,
                              std::string_view version, std::string_view appName) {
    if (!IsSignableVersion(version) || !IsSignableAppName(appName)) return {};
    const auto digest = FileSha256Hex(packagePath);
    if (!digest) return {};
    return key.sign(UpdateSignedMessage(*digest, version, appName));
}

// The verifying side applies the same field checks, so a note with a line break in its name fails
// here instead of reaching verify.
bool VerifyUpdatePackage(const UpdateKey& key, int packageFd, const UpdateSignatureNote& note) {
    if (!IsSignableVersion(note.version) || !IsSignableAppName(note.appName)) return false;
    const auto digest = FileSha256Hex(packageFd);
    return digest &&
           key.verify(UpdateSignedMessage(*digest, note.version, note.appName), note.signature);
}

bool VerifyUpdatePackage(const UpdateKey& key, const std::string& packagePath,
                         const UpdateSignatureNote& note) {
    const UniqueFd file = AdoptFd(::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC));
    return file && VerifyUpdatePackage(key, file.get().fd, note);
}

// An empty path gives the vendor key and leaves `error` untouched. A non-empty path that fails
// gives nullopt.
std::optional<UpdateKey> TrustedUpdateKey(const std::string& configuredPath, std::string& error) {
    if (configuredPath.empty()) return UpdateKey::Vendor();
    return UpdateKey::FromPemFile(configuredPath, error);
}

std::string SignatureNotePath(const std::string& packagePath) { return packagePath + ".sig"; }

// A line break is appended after the JSON text.
bool WriteSignatureNote(const std::string& notePath, const UpdateSignatureNote& note) {
    Json::Value object(Json::objectValue);
    object["signature"] = note.signature;
    object["version"] = note.version;
    object["appname"] = note.appName;
    return ReplaceFile(notePath, WriteJson(object) + "\n");
}

// Up to 64 KiB is read. All three members must be strings, or the result is nullopt. Other members
// are ignored.
std::optional<UpdateSignatureNote> ReadSignatureNote(const std::string& notePath) {
    const auto text = ReadSmallFile(notePath, kNoteMaxBytes);
    if (!text) return std::nullopt;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text->data(), text->data() + text->size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the reader throws on some input (nesting too deep)
    }
    if (!root.isObject()) return std::nullopt;
    UpdateSignatureNote note;
    const std::pair<const char*, std::string*> members[] = {
        {"signature", &note.signature}, {"version", &note.version}, {"appname", &note.appName}};
    for (const auto& [name, value] : members) {
        if (!root[name].isString()) return std::nullopt;
        *value = root[name].asString();
    }
    return note;
}

}  // namespace velquist
