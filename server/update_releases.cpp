/*
 * Keeps the published update packages and their signatures. ReleaseStore::Open prepares the
 * packages folder and, unless a SharedReleases is given, the update_release table in service.db.
 * publish checks its inputs, copies the package under a temporary name, signs that copy, renames
 * it into place and then records it in the table or the shared store. list, latest and findByFile
 * read the rows back, and in shared mode findByFile also fetches the package bytes into the local
 * packages folder before a download opens them. LoadOrCreateSigningKey makes or loads the private
 * key and keeps the public key file beside it matching, and every database access opens its own
 * connection through Connect.
 */
#include "server/update_releases.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/database.h"
#include "core/file_replace.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "services/envelope.h"
#include "services/update_check.h"

namespace velquist::service {

namespace {

// version is the primary key, so publishing one version again replaces its row through INSERT OR
// REPLACE instead of adding a second. signature defaults to '', so rows from before signing read
// back as unsigned.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS update_release("
    " version TEXT PRIMARY KEY NOT NULL, appname TEXT NOT NULL, file TEXT NOT NULL,"
    " size INTEGER NOT NULL, published TEXT NOT NULL, signature TEXT NOT NULL DEFAULT '');";
// A table made before packages were signed gains the column; its releases stay unsigned.
constexpr const char* kAddSignature =
    "ALTER TABLE update_release ADD COLUMN signature TEXT NOT NULL DEFAULT ''";

// synchronous is a per-connection SQLite setting, so each new connection sets it; FULL makes a
// recorded release durable before publish returns. A failure to open or to set it gives nullopt,
// which callers turn into an empty list or an error.
std::optional<DbConnection> Connect(const std::string& path) {
    DbConnection db;
    if (!db.open(path) || db.execute("PRAGMA synchronous=FULL") != kSqliteOk) return std::nullopt;
    return db;
}

// Reads the column as text and parses it as a decimal; text that is not a number leaves the value
// at 0.
std::int64_t ColumnInt64(const DbStatement& statement, int column) {
    const std::string_view text = statement.columnView(column);
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// `where` is either empty or a clause with one placeholder that starts with a space, such as "
// WHERE file=?", and `value` is bound only then. Rows come by publish time with version as the
// tie-break, which findByFile relies on. A database that cannot be opened yields an empty list,
// the same as having no releases.
std::vector<Release> ReadReleases(const std::string& databasePath, const std::string& where,
                                  const std::string& value) {
    std::vector<Release> releases;
    auto db = Connect(databasePath);
    if (!db) return releases;
    DbStatement select(
        *db, "SELECT version,appname,file,size,published,signature FROM update_release" + where +
                 " ORDER BY published, version");
    if (!where.empty()) select.bindText(1, value);
    while (select.step() == kSqliteRow)
        releases.push_back({select.columnText(0), select.columnText(1), select.columnText(2),
                            ColumnInt64(select, 3), select.columnText(4), select.columnText(5)});
    return releases;
}

// Copies `from` into the new file `temporary`, on disk when this returns. The size copied, or
// -1 with nothing left behind.
std::int64_t CopyToNewFile(const std::string& from, const std::string& temporary,
                           std::string& error) {
    UniqueFd in = AdoptFd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        error = "cannot read " + from + ": " + std::strerror(errno);
        return -1;
    }
    ::unlink(temporary.c_str());
    // A leftover temporary from an earlier run is removed first; O_EXCL with O_NOFOLLOW then makes
    // the open fail rather than write through a file or symbolic link that appeared in between.
    UniqueFd out = AdoptFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return -1;
    }
    // A 1 MiB buffer; each chunk read is written in an inner loop because write may take fewer
    // bytes than asked.
    std::vector<char> buffer(1 << 20);
    std::int64_t size = 0;
    for (;;) {
        const ssize_t got = ::read(in.get().fd, buffer.data(), buffer.size());
        // A read or write interrupted by a signal is retried, not treated as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        if (got < 0) {
            error = "cannot read " + from + ": " + std::strerror(errno);
            size = -1;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(out.get().fd, buffer.data() + done, got - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error = "cannot write " + temporary + ": " + std::strerror(errno);
                ::unlink(temporary.c_str());
                return -1;
            }
            done += written;
        }
        size += got;
    }
    // fsync comes before close so the bytes are on disk before publish renames the file into
    // place, and a failing close counts as a failed write too. size is -1 here only after a read
    // error, whose message is already set and is kept.
    if (size < 0 || ::fsync(out.get().fd) != 0 || ::close(out.release().fd) != 0) {
        if (error.empty()) error = "cannot write " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return -1;
    }
    return size;
}

bool HasColumn(DbConnection& db, std::string_view table, std::string_view column) {
    DbStatement columns(db, "PRAGMA table_info(" + std::string(table) + ")");
    while (columns.step() == kSqliteRow)
        if (columns.columnView(1) == column) return true;
    return false;
}

// Writes the new file `path` with `mode` exactly (whatever the umask), whole and on disk.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
    // open applies the umask to `mode`, so fchmod sets the exact mode again. O_EXCL makes this
    // fail when anything already exists at `path`, and any failure removes what was written.
    UniqueFd file =
        AdoptFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file) return false;
    const bool written = ::fchmod(file.get().fd, mode) == 0 && WriteWhole(file.get().fd, text) &&
                         ::fsync(file.get().fd) == 0;
    if (::close(file.release().fd) != 0 || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Puts a new key in place unless another publish made one first: written whole under a name
// of its own, then linked to `path`, which fails rather than replace a key that exists.
// False when a key exists already or none could be written.
bool PlaceNewKey(const std::string& path, const std::string& pem, std::string& error) {
    // The process id keeps two processes that create a key at once from sharing a temporary; for
    // pid 4242 it is DIR/update-signing.key.4242.new.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".new";
    ::unlink(temporary.c_str());
    if (!WriteNewFile(temporary, pem, 0600)) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // link, unlike rename, fails with EEXIST when `path` exists, so a key another process placed
    // first stays; `error` is then left empty, which tells the caller to load that key. The
    // temporary name is removed either way.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    if (!linked && errno != EEXIST) error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return linked;
}

// A zip archive starts with a local file header, or, when empty, with its end record.
bool LooksLikeZip(const std::string& path) {
    // Only the first four bytes are read; a missing, unreadable or shorter file counts as no zip.
    UniqueFd in = AdoptFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char magic[4] = {};
    return in && ::read(in.get().fd, magic, 4) == 4 &&
           (std::memcmp(magic, "PK\x03\x04", 4) == 0 || std::memcmp(magic, "PK\x05\x06", 4) == 0);
}

}  // namespace

std::optional<ReleaseStore> ReleaseStore::Open(const std::string& dataFolder, std::string& error,
                                               std::shared_ptr<SharedReleases> shared) {
    // The packages folder is needed in both modes: with SharedReleases it holds the local copies
    // placeSharedPackage writes.
    if (!EnsureFolder(dataFolder + "/packages")) {
        error = "cannot create the folder " + dataFolder + "/packages";
        return std::nullopt;
    }
    if (shared) return ReleaseStore(dataFolder, "", std::move(shared));
    const std::string path = dataFolder + "/service.db";
    auto db = Connect(path);
    // The column check runs after CREATE TABLE IF NOT EXISTS, which leaves an older table as it
    // was, and ALTER TABLE runs only when the column is absent.
    if (!db || db->execute(kSchema) != kSqliteOk ||
        (!HasColumn(*db, "update_release", "signature") &&
         db->execute(kAddSignature) != kSqliteOk)) {
        error = "cannot create the release table of " + path;
        return std::nullopt;
    }
    return ReleaseStore(dataFolder, path, nullptr);
}

std::optional<UpdateKey> LoadOrCreateSigningKey(const std::string& dataFolder, std::string& error) {
    if (!EnsureFolder(dataFolder)) {
        error = "cannot create the folder " + dataFolder;
        return std::nullopt;
    }
    const std::string keyPath = dataFolder + "/" + kSigningKeyName;
    struct stat info {};
    // Only a missing key file leads to a new key; a file that exists but cannot be read falls
    // through to FromPemFile and the error it reports.
    if (::stat(keyPath.c_str(), &info) != 0) {
        const auto made = UpdateKey::Generate();
        if (!made) {
            error = "cannot make an Ed25519 key";
            return std::nullopt;
        }
        // False with an empty error means another process placed its key first; that key is then
        // loaded below like any existing one.
        if (!PlaceNewKey(keyPath, made->privatePem(), error) && !error.empty()) return std::nullopt;
    }
    auto key = UpdateKey::FromPemFile(keyPath, error);
    if (key && !key->canSign()) {
        error = keyPath + " holds a public key; signing needs the private one";
        return std::nullopt;
    }
    if (!key) return std::nullopt;
    const std::string publicPath = dataFolder + "/" + kSigningPublicKeyName;
    const std::string publicPem = key->publicPem();
    // An absent or unreadable public file reads as empty text, which differs from any PEM, so it
    // is rewritten; a matching file is left untouched.
    std::ifstream current(publicPath, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(current)),
                              std::istreambuf_iterator<char>());
    if (written != publicPem &&
        (!ReplaceFile(publicPath, publicPem) || ::chmod(publicPath.c_str(), 0644) != 0)) {
        error = "cannot write " + publicPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return key;
}

bool ReleaseStore::publish(const std::string& version, const std::string& sourcePath,
                           const std::string& appName, const UpdateKey& signingKey,
                           Release& published, std::string& error) {
    // Every check runs before anything is copied, so a refused publish writes no file.
    if (!IsSignableVersion(version)) {
        error = "a version is one to eight dot-separated numbers, such as 1.0.2.3";
        return false;
    }
    if (!IsSignableAppName(appName)) {
        error = "the application name must be UTF-8 text without control characters";
        return false;
    }
    if (!signingKey.canSign()) {
        error = "the signing key has no private half";
        return false;
    }
    if (!LooksLikeZip(sourcePath)) {
        error = sourcePath + " is not a readable zip archive";
        return false;
    }
    Release release;
    release.version = version;
    release.appName = appName;
    release.file = "Velquist_" + version + ".zip";
    const std::string target = packagePath(release);
    const std::string temporary = target + ".tmp";
    release.size = CopyToNewFile(sourcePath, temporary, error);
    if (release.size < 0) return false;
    // Signed as copied, so the signature is of the very bytes the download path serves.
    release.signature = SignUpdatePackage(signingKey, temporary, version, appName);
    // rename swaps in the new package in one step, replacing an older package of the same version;
    // the temporary is removed when signing or renaming fails.
    if (release.signature.empty() || std::rename(temporary.c_str(), target.c_str()) != 0) {
        error = release.signature.empty() ? "cannot sign " + temporary
                                          : "cannot write " + target + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    release.published = LocalTimeText();
    // Writing the signature file beside the package after recording it lets placeSharedPackage
    // find this folder's copy current, so it is not fetched back.
    if (m_shared) {
        if (!m_shared->record(release, target, error)) return false;
        // This folder's copy is the one just published.
        if (!ReplaceFile(target + ".signature", release.signature)) {
            error = "cannot write " + target + ".signature";
            return false;
        }
        published = release;
        return true;
    }
    auto db = Connect(m_databasePath);
    if (!db) {
        error = "cannot open " + m_databasePath;
        return false;
    }
    // The version primary key makes this replace an earlier row of the same version; the size is
    // bound as text and the INTEGER column stores it as a number.
    DbStatement insert(*db,
                       "INSERT OR REPLACE INTO update_release"
                       "(version,appname,file,size,published,signature) VALUES(?,?,?,?,?,?)");
    insert.bindText(1, release.version);
    insert.bindText(2, release.appName);
    insert.bindText(3, release.file);
    insert.bindText(4, std::to_string(release.size));
    insert.bindText(5, release.published);
    insert.bindText(6, release.signature);
    if (!StepSucceeded(insert.step())) {
        error = "cannot record the release: " + db->errorMessage();
        return false;
    }
    published = release;
    return true;
}

std::optional<Release> ReleaseStore::latest() const {
    std::optional<Release> best;
    for (auto& release : list()) {
        // The first release is taken as it is; a later one replaces it only when CompareVersions
        // reads both and finds it at least equal, so on a tie the one listed later wins and an
        // unreadable version never displaces the best.
        const auto order = best ? CompareVersions(release.version, best->version) : 1;
        if (order && *order >= 0) best = std::move(release);
    }
    return best;
}

std::optional<Release> ReleaseStore::findByFile(const std::string& file) const {
    if (m_shared) {
        std::optional<Release> found;
        // When several releases share the file name, the last one in list order is kept.
        for (auto& release : m_shared->list())
            if (release.file == file) found = std::move(release);
        if (found && !placeSharedPackage(*found)) return std::nullopt;
        return found;
    }
    auto found = ReadReleases(m_databasePath, " WHERE file=?", file);
    if (found.empty()) return std::nullopt;
    // By the ORDER BY of ReadReleases, the last row is the one published most recently.
    return std::move(found.back());
}

// The package in DIR/packages is the release's when its signature file beside it holds the
// release's signature and its size is the release's; else it is fetched again and replaced
// whole, the signature file after the package, so a process killed between them fetches again.
bool ReleaseStore::placeSharedPackage(const Release& release) const {
    const std::string path = packagePath(release);
    struct stat info {};
    std::ifstream signatureFile(path + ".signature", std::ios::binary);
    const std::string signature((std::istreambuf_iterator<char>(signatureFile)),
                                std::istreambuf_iterator<char>());
    if (::stat(path.c_str(), &info) == 0 && info.st_size == release.size &&
        signature == release.signature)
        return true;
    // The fetched bytes are used only when their length is the release's size; otherwise nothing
    // is replaced and the lookup fails.
    const auto bytes = m_shared->package(release.file);
    return bytes && static_cast<std::int64_t>(bytes->size()) == release.size &&
           ReplaceFile(path, *bytes) && ReplaceFile(path + ".signature", release.signature);
}

std::vector<Release> ReleaseStore::list() const {
    return m_shared ? m_shared->list() : ReadReleases(m_databasePath, "", "");
}

std::string ReleaseStore::packagePath(const Release& release) const {
    return m_dataFolder + "/packages/" + release.file;
}

std::string UpdateCheckAnswer(const std::optional<Release>& latest, const std::string& appId,
                              const std::string& appVersion, const std::string& downloadBase) {
    // Any application id but kUpdateAppId is answered as if there were no update.
    if (!latest || appId != kUpdateAppId) return "404";
    const auto order = CompareVersions(appVersion, latest->version);
    // Version 1.0.2 against a latest of 1.0.3 compares negative and gets the JSON answer; 1.0.3 or
    // 1.0.4 gets "404", as does a version CompareVersions cannot read.
    if (!order || *order >= 0) return "404";
    Json::Value answer(Json::objectValue);
    answer["status"] = "0";
    answer["appname"] = latest->appName;
    answer["newversion"] = latest->version;
    answer["updateurl"] = downloadBase + "/download/" + latest->file;
    // Programs that do not check signatures ignore the member.
    if (!latest->signature.empty()) answer["signature"] = latest->signature;
    return WriteJson(answer);
}

}  // namespace velquist::service
