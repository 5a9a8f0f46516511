#include "core/settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "core/file_replace.h"
#include "core/text.h"

namespace velquist {

namespace pt = boost::property_tree;

namespace {

constexpr const char* kSection = "RankSettings";
constexpr const char* kOwnSection = "Velquist";
// The page count was read through a 12-character buffer, so at most 11 characters count.
constexpr std::size_t kPageNumChars = 11;

std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Keeps only the lines the INI parser accepts (sections, key=value, comments), and only the
// first occurrence of a section or key, whatever its case, as the profile functions see them.
// Everything else in a damaged file (binary bytes, stray text, repeats) is passed over instead of
// failing the read.
std::string SanitiseIni(const std::string& raw) {
    std::istringstream in(raw);
    std::ostringstream out;
    std::set<std::string> sections;
    std::set<std::string> keys;
    bool inSection = false;
    bool skipping = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = TrimWhitespace(line);
        if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
        if (trimmed.find('\0') != std::string::npos) continue;
        if (trimmed.front() == '[') {
            const auto close = trimmed.find(']');
            if (close == std::string::npos) continue;
            const std::string name = TrimWhitespace(trimmed.substr(1, close - 1));
            if (name.empty() || name.find('.') != std::string::npos) {
                skipping = true;
                continue;
            }
            skipping = !sections.insert(FoldCase(name)).second;
            if (!skipping) {
                out << '[' << name << "]\n";
                keys.clear();
                inSection = true;
            }
            continue;
        }
        if (skipping || !inSection) continue;
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = TrimWhitespace(trimmed.substr(0, eq));
        const std::string value = TrimWhitespace(trimmed.substr(eq + 1));
        if (key.empty() || key.find('.') != std::string::npos || !keys.insert(FoldCase(key)).second)
            continue;
        out << key << '=' << value << '\n';
    }
    return out.str();
}

pt::ptree LoadTree(const std::string& path) {
    pt::ptree tree;
    std::ifstream file(path, std::ios::binary);
    if (!file) return tree;
    // Read one byte past the limit to tell a full-size file from a larger one without reading a
    // huge file whole.
    std::string raw(RankSettings::kMaxFileBytes + 1, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<std::size_t>(file.gcount()));
    if (raw.size() > RankSettings::kMaxFileBytes) return tree;
    std::istringstream clean(SanitiseIni(raw));
    try {
        pt::read_ini(clean, tree);
    } catch (const pt::ptree_error&) {
        tree.clear();
    }
    return tree;
}

// The child whose name matches `name` without regard to ASCII case.
template <typename Tree>
auto FindChild(Tree& tree, const std::string& name) -> decltype(&tree.begin()->second) {
    const std::string folded = FoldCase(name);
    for (auto& child : tree)
        if (FoldCase(child.first) == folded) return &child.second;
    return nullptr;
}

}  // namespace

std::string RankSettings::readValue(const std::string& sectionName, const std::string& key,
                                    const std::string& fallback) const {
    const pt::ptree tree = LoadTree(m_path);
    const pt::ptree* section = FindChild(tree, sectionName);
    if (!section) return fallback;
    const pt::ptree* value = FindChild(*section, key);
    return value ? value->data() : fallback;
}

bool RankSettings::writeValue(const std::string& sectionName, const std::string& key,
                              const std::string& value) const {
    pt::ptree tree = LoadTree(m_path);
    // An existing section or key keeps the spelling it has in the file.
    pt::ptree* section = FindChild(tree, sectionName);
    if (!section) section = &tree.push_back({sectionName, pt::ptree()})->second;
    pt::ptree* entry = FindChild(*section, key);
    if (!entry) entry = &section->push_back({key, pt::ptree()})->second;
    entry->data() = value;
    std::ostringstream content;
    try {
        pt::write_ini(content, tree);
    } catch (const pt::ptree_error&) {
        return false;
    }
    return ReplaceFile(m_path, content.str());
}

int RankSettings::readPageCount(int currentPageCount) const {
    const std::string stored = readValue(kSection, "PageNum", "5");
    const int value = DecimalToInt(std::string_view(stored).substr(0, kPageNumChars));
    if (value >= 1 && value <= 10) return value;
    // The repair is best effort: the count in use is right whether or not it could be stored.
    (void)writePageCount(currentPageCount);
    return currentPageCount;
}

bool RankSettings::writePageCount(int pageCount) const {
    return writeValue(kSection, "PageNum", std::to_string(pageCount));
}

std::string RankSettings::readClientId() const { return readValue(kSection, "Time", ""); }

RankSettings::WrittenClientId RankSettings::writeClientId() const {
    const auto seconds = static_cast<std::int32_t>(std::time(nullptr));
    WrittenClientId written;
    written.id = "time_" + std::to_string(seconds);
    written.stored = writeValue(kSection, "Time", written.id);
    return written;
}

bool RankSettings::readExportHistory() const {
    return readValue(kOwnSection, "ExportHistory", "0") == "1";
}

bool RankSettings::writeExportHistory(bool withHistory) const {
    return writeValue(kOwnSection, "ExportHistory", withHistory ? "1" : "0");
}

int RankSettings::readWorkerCap() const {
    const std::string stored = TrimWhitespace(readValue(kOwnSection, "MaxWorkers", "0"));
    // Digits only: DecimalToInt would read "12abc" as 12.
    if (stored.empty() || stored.size() > 3 ||
        stored.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int cap = DecimalToInt(stored);
    return cap <= kMaxWorkerCap ? cap : 0;
}

bool RankSettings::writeWorkerCap(int cap) const {
    if (cap < 0 || cap > kMaxWorkerCap) return false;
    return writeValue(kOwnSection, "MaxWorkers", std::to_string(cap));
}

std::string RankSettings::readExportFolder() const {
    return readValue(kOwnSection, "ExportFolder", "");
}

bool RankSettings::writeExportFolder(const std::string& folder) const {
    // A value is one line, read back trimmed.
    if (folder.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        TrimWhitespace(folder) != folder)
        return false;
    return writeValue(kOwnSection, "ExportFolder", folder);
}

}  // namespace velquist
