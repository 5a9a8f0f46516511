#pragma once

#include <cstddef>
#include <string>

namespace velquist {

// The settings file "RankSettings.ini": section "RankSettings", keys "PageNum" and "Time"; and a
// section of this program's own, "Velquist", for choices the window remembers.
// Reads are forgiving like the system profile functions (a missing or damaged file reads as
// defaults; section and key names match whatever their case); every write rewrites the file from
// what could be read, which repairs it. A write replaces the file whole through a temporary file
// beside it, so a failed or killed write leaves the previous file as it was.
class RankSettings {
  public:
    static constexpr int kDefaultPageCount = 5;
    // A larger file is not one this program wrote; it reads as damaged.
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

    explicit RankSettings(std::string path) : m_path(std::move(path)) {}

    // The stored page count when it lies in 1..10; otherwise `currentPageCount` is written back
    // and returned.
    int readPageCount(int currentPageCount) const;
    // False when the file could not be written; it is then left as it was.
    bool writePageCount(int pageCount) const;

    // The client identifier, read back whole ("" when missing).
    std::string readClientId() const;

    struct WrittenClientId {
        std::string id;  // "time_<seconds since 1970>", usable for this run either way
        bool stored = false;
    };
    WrittenClientId writeClientId() const;

    // Whether the export wizard adds the sheet "排名历史" (key "ExportHistory", "1" or "0";
    // false when missing).
    bool readExportHistory() const;
    bool writeExportHistory(bool withHistory) const;

    // The folder of the last export (key "ExportFolder"; "" when missing). A folder whose name
    // the file cannot hold as written (a line break, blanks at either end) is not stored: false.
    std::string readExportFolder() const;
    bool writeExportFolder(const std::string& folder) const;

    // The most workers a query run may have (key "MaxWorkers", 1 to kMaxWorkerCap); 0, also
    // for a missing or damaged value: no cap beyond five per proxy.
    static constexpr int kMaxWorkerCap = 500;
    int readWorkerCap() const;
    // 0 removes the cap. False for a value out of range or a file that could not be written.
    bool writeWorkerCap(int cap) const;

    const std::string& path() const { return m_path; }

  private:
    std::string readValue(const std::string& section, const std::string& key,
                          const std::string& fallback) const;
    bool writeValue(const std::string& section, const std::string& key,
                    const std::string& value) const;

    std::string m_path;
};

}  // namespace velquist
