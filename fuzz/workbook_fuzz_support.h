#pragma once

// Shared by the workbook harnesses: a scratch folder for the files they write, and the
// properties every read must keep, whatever the bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "records/keyword_import.h"
#include "records/text_decoding.h"

namespace velquist::fuzz {

// One private folder per fuzzing process in $VELQUIST_FUZZ_TMP (scripts/fuzz.sh hands over a
// folder in memory and removes it afterwards), else in /dev/shm or the temporary folder.
inline const std::filesystem::path& ScratchFolder() {
    namespace fs = std::filesystem;
    static const fs::path folder = [] {
        fs::path root;
        std::error_code ignored;
        if (const char* given = std::getenv("VELQUIST_FUZZ_TMP"); given && *given)
            root = given;
        else if (fs::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0)
            root = "/dev/shm";
        else
            root = fs::temp_directory_path();
        std::string pattern = (root / "velquist-workbook-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignoredAtExit;
            fs::remove_all(ScratchFolder(), ignoredAtExit);
        });
        return fs::path(pattern);
    }();
    return folder;
}

inline bool IsImportedText(std::string_view text) {
    std::size_t characters = 0;
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return !text.empty() && characters <= kImportTextMaxChars && IsValidUtf8(text) &&
           text.find('\0') == std::string_view::npos;
}

// What the import promises of any file: refused with nothing kept, or keywords it can store.
inline void CheckKeywordFile(const KeywordFile& file, RankKind kind) {
    FUZZ_CHECK(IsValidUtf8(file.reason));
    if (!file.ok()) {
        FUZZ_CHECK(!file.reason.empty());
        FUZZ_CHECK(file.size() == 0);
        return;
    }
    FUZZ_CHECK(file.size() > 0 && file.size() <= kMaxImportKeywords);
    FUZZ_CHECK(kind == RankKind::Natural ? file.entries.empty() : file.keywords.empty());
    for (const std::string& keyword : file.keywords) FUZZ_CHECK(IsImportedText(keyword));
    for (const PaidKeywordEntry& e : file.entries) {
        FUZZ_CHECK(IsImportedText(e.keyword));
        FUZZ_CHECK(IsImportedText(e.unit));
        FUZZ_CHECK(IsImportedText(e.plan));
    }
}

}  // namespace velquist::fuzz
