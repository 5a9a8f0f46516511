#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/update_signature.h"

namespace velquist::service {

inline constexpr const char* kDefaultReleaseAppName = "Velquist";
// The service's update signing key in its data folder: the private half, readable by the
// operator alone, and the public half programs are told to trust (update_key).
inline constexpr const char* kSigningKeyName = "update-signing.key";
inline constexpr const char* kSigningPublicKeyName = "update-signing.pub";

// One published update package of application 13.
struct Release {
    std::string version;  // "1.0.2.3"
    std::string appName;
    std::string file;  // "Velquist_1.0.2.3.zip": the name in the download path and in DIR/packages
    std::int64_t size = 0;
    std::string published;  // the service's local time
    // Base64 Ed25519 signature of UpdateSignedMessage(SHA-256 of the file, version, appName),
    // made when the package was published; "" for a release published before packages were
    // signed, which programs refuse.
    std::string signature;
};

// The signing key of the service in `dataFolder`: DIR/update-signing.key (PEM, mode 0600), made
// on first use, and DIR/update-signing.pub (PEM, mode 0644) written beside it whenever it is
// missing or does not match. nullopt with `error` when the key file is unusable or cannot be
// made.
std::optional<UpdateKey> LoadOrCreateSigningKey(const std::string& dataFolder, std::string& error);

// Published releases kept where several service processes read them: the rows, their
// signatures and the packages' bytes. Any thread.
class SharedReleases {
  public:
    virtual ~SharedReleases() = default;
    // Records `release` with the bytes of `packagePath`, replacing a release of its version.
    virtual bool record(const Release& release, const std::string& packagePath,
                        std::string& error) = 0;
    // In the order they were published.
    virtual std::vector<Release> list() const = 0;
    // The bytes of the package of the release with file name `file`; nullopt when there is
    // none or it cannot be read.
    virtual std::optional<std::string> package(const std::string& file) const = 0;
};

// The published packages: rows of table update_release in service.db, files in DIR/packages;
// or, given SharedReleases, rows and packages there, each package written to DIR/packages the
// first time this process serves it (and again once it was published anew). Every operation
// opens its own connection: any thread, several at once.
class ReleaseStore {
  public:
    static std::optional<ReleaseStore> Open(const std::string& dataFolder, std::string& error,
                                            std::shared_ptr<SharedReleases> shared = nullptr);

    // Copies the package into the packages folder (written whole, then renamed into place, so a
    // download running meanwhile keeps the old file), signs the copy with `signingKey` and
    // records it with its signature; publishing a version again replaces it. The signature is
    // made here, once, so the serving process never needs the private key. False with `error`
    // set when the version, the name or the package is unusable or the key cannot sign.
    bool publish(const std::string& version, const std::string& packagePath,
                 const std::string& appName, const UpdateKey& signingKey, Release& published,
                 std::string& error);

    // The highest version published, by number; nullopt when there is none.
    std::optional<Release> latest() const;
    // With SharedReleases, also puts the package in place at packagePath(); nullopt when that
    // cannot be done.
    std::optional<Release> findByFile(const std::string& file) const;
    std::vector<Release> list() const;
    std::string packagePath(const Release& release) const;

  private:
    ReleaseStore(std::string dataFolder, std::string databasePath,
                 std::shared_ptr<SharedReleases> shared)
        : m_dataFolder(std::move(dataFolder)),
          m_databasePath(std::move(databasePath)),
          m_shared(std::move(shared)) {}
    bool placeSharedPackage(const Release& release) const;
    std::string m_dataFolder;
    std::string m_databasePath;  // "" with SharedReleases
    std::shared_ptr<SharedReleases> m_shared;
};

// The answer of "/control/dl.php": "404" unless `latest` is newer than the caller's version
// (an unknown application or an unreadable version is answered "404" too), else the JSON
// object with "status" "0", "appname", "newversion", "updateurl" = `downloadBase` +
// "/download/" + the file, and "signature" (omitted for a release that has none).
std::string UpdateCheckAnswer(const std::optional<Release>& latest, const std::string& appId,
                              const std::string& appVersion, const std::string& downloadBase);

}  // namespace velquist::service
