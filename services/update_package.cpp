/*
 * Downloads update packages and hands them over to the updater. It decides whether the package
 * manager owns the install, builds the download and marker paths, formats the progress texts,
 * records the offered version in the database, and writes and reads the "update.txt" marker.
 * DownloadUpdate runs these steps in a fixed order: folder, download, signature check, signature
 * note, version row, marker. The marker comes last, so the updater only learns of a package that
 * has passed the signature check and has its note beside it. PlanUpdaterHandOff reads the markers
 * again when the program starts.
 */
#include "services/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/database.h"
#include "core/unique_fd.h"

namespace velquist {

namespace {

// snprintf cuts the text to 63 characters. The formats used here stay far shorter: for example,
// 1536000 bytes through "%.2fMB" gives "1.46MB".
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Readability is tested by opening the file, so a marker that exists but cannot be opened counts
// as absent.
bool Readable(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return file.is_open();
}

}  // namespace

// The package marker is checked first, so a packaged install counts as packaged even when its
// folder is writable. If stat fails, the result is false and the program updates itself.
bool UpdatesThroughPackageManager(const std::string& programFolder) {
    std::error_code ec;
    if (std::filesystem::exists(programFolder + "/" + kPackagedMarkerName, ec)) return true;
    struct stat info {};
    if (::stat(programFolder.c_str(), &info) != 0) return false;
    // The mode says it even to root, whom the system lets write anywhere.
    if ((info.st_mode & 0222) == 0) return true;
    // access() checks with the real user ID. Any failure, including an error other than a refusal,
    // counts as not writable.
    return ::access(programFolder.c_str(), W_OK) != 0;
}

std::string PackageManagerUpdateText(const std::string& newVersion) {
    return "发现新版本 " + newVersion +
           "。本程序由系统的软件包管理器安装，请用它升级（例如 sudo apt upgrade）。";
}

std::string DownloadFolder(const std::string& dataFolder) { return dataFolder + "/download"; }

std::string UpdateScratchFolder(const std::string& dataFolder) {
    return DownloadFolder(dataFolder) + "/temp";
}

std::string UpdateMarkerPath(const std::string& dataFolder) {
    return dataFolder + "/" + kUpdateMarkerName;
}

std::string CleanupMarkerPath(const std::string& dataFolder) {
    return dataFolder + "/" + kCleanupMarkerName;
}

// Received bytes are clamped to the total, so an overlong download reads 100%, and an unknown
// total of 0 reads 0%. For example, 512 of 2048 bytes gives 51200 / 2048 = 25.
std::string DownloadPercentText(std::uint64_t received, std::uint64_t total) {
    const std::uint64_t percent =
        total == 0 ? 0 : std::min<std::uint64_t>(received, total) * 100 / total;
    return "已下载 " + std::to_string(percent) + "%";
}

std::string MegabytesText(std::uint64_t bytes) {
    return Format("%.2fMB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The unit switches at exactly 1048576 bytes a second, which gives "1.00MB/S". One byte less gives
// 1023.999 KB, which rounds to "1024.00KB/S".
std::string SpeedText(double bytesPerSecond) {
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return Format("%.2fMB/S", bytesPerSecond / (1024.0 * 1024.0));
    return Format("%.2fKB/S", bytesPerSecond / 1024.0);
}

std::string DownloadProgressText(std::uint64_t received, std::uint64_t total,
                                 double bytesPerSecond) {
    return MegabytesText(received) + "/" + MegabytesText(total) + " - 下载速度 " +
           SpeedText(bytesPerSecond);
}

// The count and the write share one write transaction. Every failure returns before commit(), so
// nothing is committed on failure.
bool RecordAppVersion(const std::string& databasePath, const std::string& appName,
                      const std::string& version) {
    DbConnection db;
    if (!db.open(databasePath)) return false;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    DbStatement count(db,
                      std::string("SELECT COUNT(*) FROM app WHERE appid=") + kUpdateAppId + ";");
    const int rc = count.step();
    if (rc != kSqliteRow) return false;
    const bool exists = count.columnInt(0) > 0;
    // The count statement is finished before the update or insert runs on the same connection.
    count.finish();
    if (exists) {
        DbStatement update(db, "UPDATE app SET appname=?, VERSION=? WHERE appid=?;");
        update.bindText(1, appName);
        update.bindText(2, version);
        update.bindText(3, kUpdateAppId);
        if (!StepSucceeded(update.step())) return false;
    } else {
        DbStatement insert(db, "INSERT INTO app(appid, appname, version) VALUES(?,?,?);");
        insert.bindText(1, kUpdateAppId);
        insert.bindText(2, appName);
        insert.bindText(3, version);
        if (!StepSucceeded(insert.step())) return false;
    }
    return transaction.commit();
}

// Returns "" when the database does not open, there is no row, or the step fails. Only the first
// matching row is read.
std::string RecordedAppVersion(const std::string& databasePath) {
    DbConnection db;
    if (!db.open(databasePath)) return {};
    DbStatement select(db, std::string("SELECT version FROM app WHERE appid=") + kUpdateAppId);
    return select.step() == kSqliteRow ? select.columnText(0) : std::string();
}

// The path is written to a temporary file that is then renamed over update.txt, so a reader never
// sees a half-written path. The stale .tmp is removed first because O_EXCL would refuse it.
// O_NOFOLLOW refuses a symlink in its place.
bool WriteUpdateMarker(const std::string& dataFolder, const std::string& packagePath) {
    const std::string path = UpdateMarkerPath(dataFolder);
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    UniqueFd file = AdoptFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) return false;
    const bool written = ::write(file.get().fd, packagePath.data(), packagePath.size()) ==
                             static_cast<ssize_t>(packagePath.size()) &&
                         ::fsync(file.get().fd) == 0;
    // The result of close is checked as well. On any failure the temporary file is removed and any
    // existing update.txt stays untouched.
    if (::close(file.release().fd) != 0 || !written ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A longer file is cut at kUpdateMarkerMaxBytes. Trailing line breaks are stripped: "/a/b.pkg\r\n"
// becomes "/a/b.pkg".
std::optional<std::string> ReadUpdateMarker(const std::string& dataFolder) {
    std::ifstream file(UpdateMarkerPath(dataFolder), std::ios::binary);
    if (!file.is_open()) return std::nullopt;
    std::string text(kUpdateMarkerMaxBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (const auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

UpdateDownloadResult DownloadUpdate(const UpdateOffer& offer, const AppPaths& paths,
                                    const std::string& updateKeyPath, CHttpDownFile& downloader) {
    UpdateDownloadResult result;
    const std::string folder = DownloadFolder(paths.dataFolder);
    if (!EnsureFolder(folder)) {
        result.download = {CHttpDownFile::Result::CreateFileFailed,
                           {},
                           "cannot create the download folder " + folder};
        return result;
    }
    result.download = downloader.Download(offer.updateUrl, folder);
    if (!result.download.ok()) return result;
    // The updater may run in another folder: the marker names the package by its full path.
    std::error_code ec;
    // If absolute() fails, the path stays as the downloader returned it.
    const auto absolute = std::filesystem::absolute(result.download.path, ec);
    if (!ec) result.download.path = absolute.lexically_normal().string();
    const std::string& package = result.download.path;

    // Anyone between here and the download host can hand over any bytes: only a package the
    // trusted key signed, for this version and name, goes any further.
    std::string keyProblem;
    const auto key = TrustedUpdateKey(updateKeyPath, keyProblem);
    const UpdateSignatureNote note{offer.signature, offer.newVersion, offer.appName};
    // The detail says why the package was refused: the key could not be read (the key problem), or
    // the offer carries no signature, or the signature does not match. In every case the
    // downloaded file is deleted.
    if (!key || !VerifyUpdatePackage(*key, package, note)) {
        ::unlink(package.c_str());
        result.signatureRefused = true;
        result.download.detail =
            key ? (offer.signature.empty() ? "the offer carries no signature"
                                           : "the signature does not match the package")
                : keyProblem;
        return result;
    }
    const std::string notePath = SignatureNotePath(package);
    // A note that cannot be written discards the package, but signatureRefused stays false.
    if (!WriteSignatureNote(notePath, note)) {
        ::unlink(package.c_str());
        result.download.detail = "cannot write " + notePath;
        return result;
    }
    // A failed version record does not stop the hand-off. It is only reported in versionRecorded.
    result.versionRecorded = RecordAppVersion(paths.databasePath, offer.appName, offer.newVersion);
    result.markerWritten = WriteUpdateMarker(paths.dataFolder, package);
    if (!result.markerWritten) {
        // Without the marker nobody installs the package; it would only take up room.
        ::unlink(package.c_str());
        ::unlink(notePath.c_str());
        result.download.detail = "cannot write " + UpdateMarkerPath(paths.dataFolder);
    }
    return result;
}

// With both markers present, the updater starts twice and no window opens. With only del.txt, the
// updater starts once and the window opens.
UpdaterHandOff PlanUpdaterHandOff(const std::string& dataFolder) {
    UpdaterHandOff plan;
    if (Readable(CleanupMarkerPath(dataFolder))) ++plan.updaterStarts;
    if (Readable(UpdateMarkerPath(dataFolder))) {
        ++plan.updaterStarts;
        plan.openWindow = false;
    }
    return plan;
}

// The result of unlink is ignored, so a missing leftover is not an error.
void RemoveUpdaterLeftover(const std::string& programFolder) {
    ::unlink((programFolder + "/" + kUpdaterLeftoverName).c_str());
}

}  // namespace velquist
