// The signatures of update packages: the signed message, the keys, the check, and the note the
// program leaves for the updater.

#include "services/update_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/unique_fd.h"
#include "temp_folder.h"
#include "update_test_keys.h"

namespace velquist {
namespace {

using testing::TempFolder;
using testing::TestSigningKey;

// Creates or truncates the file and writes the bytes in binary mode.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Made outside the program, from the layout as documented, with the OpenSSL command line:
//   printf 'Velquist update package v1\n%s\n1.0.2.3\nZanquil关键词排名查询软件\n'
//     "$(sha256sum package | cut -d' ' -f1)" | openssl pkeyutl -sign -inkey key.pem -rawin
// (one command line), and its base64.
constexpr const char* kOutsidePackage = "PK\x03\x04 a package";
constexpr const char* kOutsideDigest =
    "56d62d4d3a40e3a1474cd86fe3eb1cfd246966c21278a87dbb6870f40d1c5459";
// The public half of the key that made kOutsideSignature.
constexpr const char* kOutsidePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAzJROYKr/5IJVPgB797urOXVLOGY0jfFb5mBNqUnwCAk=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kOutsideSignature =
    "A8ETOKfg01a0/ZZN/w/+a+C7rHhYmAGF7Q0QgDIZzV9SDNsWFOUttsLdyvrTBPTw5P6OwLVK+lkYoNl2LH2LDA==";

TEST(UpdateSignature, TheMessageHasItsDocumentedLayoutAndASignatureMadeOutsideVerifies) {
    TempFolder folder;
    const std::string package = folder.file("package.zip");
    Write(package, kOutsidePackage);
    EXPECT_EQ(FileSha256Hex(package), kOutsideDigest);
    // The message is a header line, then the digest, the version and the name, each ending in a
    // newline, with the name kept as UTF-8.
    EXPECT_EQ(UpdateSignedMessage(kOutsideDigest, "1.0.2.3", "Zanquil关键词排名查询软件"),
              std::string("Velquist update package v1\n") + kOutsideDigest +
                  "\n1.0.2.3\nZanquil关键词排名查询软件\n");

    const auto key = UpdateKey::FromPem(kOutsidePublicKey);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->canSign());
    // Verification rebuilds the digest and the message from the file and the note, given in the
    // order signature, version, name.
    EXPECT_TRUE(VerifyUpdatePackage(*key, package,
                                    {kOutsideSignature, "1.0.2.3", "Zanquil关键词排名查询软件"}));
    // A public key signs nothing.
    EXPECT_EQ(key->sign("anything"), "");
}

TEST(UpdateSignature, OnlyTheSignedBytesVersionAndNameUnderTheTrustedKeyPass) {
    TempFolder folder;
    const std::string package = folder.file("package.zip");
    Write(package, "PK\x03\x04 the published bytes");
    // Two generated keys, whose public halves are stored under different file names in the same
    // folder.
    const TestSigningKey trusted(folder.path());
    const TestSigningKey other(folder.path(), "other.pub");
    const UpdateSignatureNote signedNote = trusted.sign(package, "1.0.2.3", "Zanquil");
    // The signature arrives as 88 characters of base64.
    ASSERT_EQ(signedNote.signature.size(), 88u);
    const std::string& signature = signedNote.signature;

    struct Case {
        const char* name;
        UpdateSignatureNote note;
        std::string bytes;  // the package on disk
        bool otherKey;
        bool passes;
    };
    const std::string published = "PK\x03\x04 the published bytes";
    std::string flipped = signature;
    // Swaps character 10 between 'A' and 'B', so the signature always differs in exactly one
    // character.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Version and name are compared as exact text: "1.0.2.3.0" fails even though it may mean the
    // same version, and so do a trailing space or newline in the name. A signature that is cut,
    // has a line break, is not base64 or was made by another key also fails.
    const Case cases[] = {
        {"as signed", signedNote, published, false, true},
        {"one byte changed", signedNote, "PK\x03\x04 the publisheD bytes", false, false},
        {"a byte more", signedNote, published + " ", false, false},
        {"another version", {signature, "1.0.2.4", "Zanquil"}, published, false, false},
        {"the same version written longer",
         {signature, "1.0.2.3.0", "Zanquil"},
         published,
         false,
         false},
        {"another name", {signature, "1.0.2.3", "Zanquil "}, published, false, false},
        {"a line break in the name", {signature, "1.0.2.3", "Zanquil\n"}, published, false, false},
        {"no signature", {"", "1.0.2.3", "Zanquil"}, published, false, false},
        {"a changed signature", {flipped, "1.0.2.3", "Zanquil"}, published, false, false},
        {"a cut signature",
         {signature.substr(0, 86), "1.0.2.3", "Zanquil"},
         published,
         false,
         false},
        {"a signature with a line break",
         {signature + "\n", "1.0.2.3", "Zanquil"},
         published,
         false,
         false},
        {"not base64",
         {std::string(86, '!') + "==", "1.0.2.3", "Zanquil"},
         published,
         false,
         false},
        {"checked with another key", signedNote, published, true, false},
        {"signed with another key", other.sign(package, "1.0.2.3", "Zanquil"), published, false,
         false},
    };
    for (const Case& c : cases) {
        // Rewrites the package for each case, so every case checks its own bytes on disk.
        Write(package, c.bytes);
        const UpdateKey& key = c.otherKey ? other.key : trusted.key;
        EXPECT_EQ(VerifyUpdatePackage(key, package, c.note), c.passes) << c.name;
        // The descriptor form reads the file from its start, wherever the offset stands.
        const UniqueFd file = AdoptFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        // Moves the descriptor's offset to 5. The descriptor form must still hash the whole file
        // from byte 0 and give the same answer as the path form.
        ASSERT_EQ(::lseek(file.get().fd, 5, SEEK_SET), 5);
        EXPECT_EQ(VerifyUpdatePackage(key, file.get().fd, c.note), c.passes) << c.name;
    }
    // A package that does not exist fails to verify.
    EXPECT_FALSE(VerifyUpdatePackage(trusted.key, folder.file("missing.zip"), signedNote));
}

TEST(UpdateSignature, OnlyWhatTheMessageCanCarryIsSigned) {
    TempFolder folder;
    const std::string package = folder.file("package.zip");
    Write(package, "PK\x03\x04");
    const TestSigningKey key(folder.path());
    // A non-ASCII name with spaces can be signed; each refused input below gives an empty
    // signature instead.
    EXPECT_NE(SignUpdatePackage(key.key, package, "1.0.2.3", "名字 with spaces"), "");
    EXPECT_EQ(SignUpdatePackage(key.key, package, "1.0.2.3", "two\nlines"), "");
    EXPECT_EQ(SignUpdatePackage(key.key, package, "1.0.2.3", ""), "");
    // Bytes that are not valid UTF-8 are refused as a name.
    EXPECT_EQ(SignUpdatePackage(key.key, package, "1.0.2.3", "\xff\xfe"), "");
    // A newline in the version is refused just like one in the name, since either would shift the
    // lines of the message.
    EXPECT_EQ(SignUpdatePackage(key.key, package, "1.0.2.3\n", "Zanquil"), "");
    EXPECT_EQ(SignUpdatePackage(key.key, folder.file("missing.zip"), "1.0.2.3", "Zanquil"), "");
}

TEST(UpdateSignature, APrivateKeyKeepsItsPublicHalfThroughPem) {
    const auto made = UpdateKey::Generate();
    ASSERT_TRUE(made);
    const std::string privatePem = made->privatePem();
    // The private key is written in PEM with the "BEGIN PRIVATE KEY" label.
    EXPECT_NE(privatePem.find("BEGIN PRIVATE KEY"), std::string::npos);
    const auto reread = UpdateKey::FromPem(privatePem);
    // Reading the private PEM back gives a key that can still sign.
    ASSERT_TRUE(reread && reread->canSign());
    const auto publicOnly = UpdateKey::FromPem(made->publicPem());
    ASSERT_TRUE(publicOnly && !publicOnly->canSign());
    // A key read from public PEM has no private PEM to give.
    EXPECT_EQ(publicOnly->privatePem(), "");
    EXPECT_TRUE(publicOnly->verify("message", reread->sign("message")));
    // A signature made over one message does not verify against a different message.
    EXPECT_FALSE(publicOnly->verify("message!", reread->sign("message")));
    // Empty text, text that is not a key and a PEM with a bad body are all refused.
    for (const char* broken : {"", "not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END"})
        EXPECT_FALSE(UpdateKey::FromPem(broken)) << broken;
}

TEST(TrustedUpdateKey, TheNamedFileOrElseTheVendorsKeyNeverAFallback) {
    TempFolder folder;
    const std::string package = folder.file("package.zip");
    Write(package, "PK\x03\x04");
    const TestSigningKey key(folder.path());
    const UpdateSignatureNote note = key.sign(package, "1.0.2.3", "Zanquil");

    std::string error;
    const auto named = TrustedUpdateKey(key.publicPath, error);
    ASSERT_TRUE(named) << error;
    EXPECT_TRUE(VerifyUpdatePackage(*named, package, note));
    // Without a setting only the vendor's signatures pass, not the test's own.
    const auto vendor = TrustedUpdateKey("", error);
    ASSERT_TRUE(vendor);
    EXPECT_FALSE(VerifyUpdatePackage(*vendor, package, note));

    Write(folder.file("garbage.pub"), "not a key");
    for (const std::string& path : {folder.file("missing.pub"), folder.file("garbage.pub")}) {
        // Cleared first, so the check below sees only this call's message, which must name the
        // path.
        error.clear();
        EXPECT_FALSE(TrustedUpdateKey(path, error)) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST(SignatureNote, RoundTripsAndRefusesWhatIsNotANote) {
    TempFolder folder;
    // The note's path is the package path with ".sig" appended.
    const std::string path = SignatureNotePath(folder.file("Velquist_1.0.2.3.zip"));
    EXPECT_EQ(path, folder.file("Velquist_1.0.2.3.zip.sig"));
    // A quote and non-ASCII text in the name must survive being written to the note and read back.
    const UpdateSignatureNote note{"c2lnbmF0dXJl", "1.0.2.3", "Zanquil关键词\"排名\""};
    ASSERT_TRUE(WriteSignatureNote(path, note));
    const auto read = ReadSignatureNote(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->signature, note.signature);
    EXPECT_EQ(read->version, note.version);
    EXPECT_EQ(read->appName, note.appName);

    // Only a JSON object with string members "signature", "version" and "appname" is read; an
    // array, a missing member, a number or an oversized file is refused.
    const std::pair<const char*, std::string> broken[] = {
        {"not JSON", "signature=x"},
        {"an array", R"(["x","1.0.2.3","Zanquil"])"},
        {"a member missing", R"({"signature":"x","version":"1.0.2.3"})"},
        {"a number", R"({"signature":"x","version":1.0,"appname":"Zanquil"})"},
        {"too large",
         R"({"signature":")" + std::string(70000, 'x') + R"(","version":"1","appname":"Z"})"},
    };
    for (const auto& [why, text] : broken) {
        Write(path, text);
        EXPECT_FALSE(ReadSignatureNote(path)) << why;
    }
    // A note file that does not exist reads as no note.
    EXPECT_FALSE(ReadSignatureNote(folder.file("missing.sig")));
}

}  // namespace
}  // namespace velquist
