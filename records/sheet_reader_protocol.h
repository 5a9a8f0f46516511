#pragma once

// The answer the workbook reader program (velquist-sheet-reader) writes on its standard output,
// and the strict check the import makes of it. Little-endian, all of it:
//
//   "VQSR" 0x01                         magic and version
//   'R' CODE LEN16 REASON               refused: CODE 1 无法导入的文档, 2 该文档无内容,
//                                       3 导入的Excel不符合规则...; REASON up to 1024 bytes
//   'K' KIND COUNT32 TEXT...            read: KIND (KindByte), COUNT rows of one text
//                                       (natural) or three (paid: keyword, unit, plan);
//                                       TEXT = LEN8 UTF-8 bytes, 1 to 63 characters
//   "END."                              then nothing more
//
// Not part of the records interface.

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/keyword_file.h"

namespace velquist::import_detail {

inline constexpr std::size_t kMaxAnswerReasonBytes = 1024;

// How an answer names the kind of list it was read for: paid 0, natural 1, the import's own
// numbering of old.
constexpr std::uint8_t KindByte(RankKind kind) { return kind == RankKind::Paid ? 0 : 1; }

// The most bytes a sound answer takes: the parent never reads more.
std::size_t MaxAnswerBytes();

// Writes the answer for `file` to `fd`; false when the descriptor fails.
bool WriteAnswer(int fd, const KeywordFile& file, RankKind kind);

// Where an answer is read from: exactly `size` bytes, or false with `problem` set.
class AnswerSource {
  public:
    virtual ~AnswerSource() = default;
    virtual bool read(char* into, std::size_t size, std::string& problem) = 0;
    // True when nothing follows; false with `problem` when more bytes come or reading fails.
    virtual bool atEnd(std::string& problem) = 0;
};

// Reads and checks a whole answer into `file` (a refusal sets its message and reason). False
// with `problem` when the answer is malformed; `file` then holds nothing.
bool ReadAnswer(AnswerSource& source, RankKind kind, KeywordFile& file, std::string& problem);

}  // namespace velquist::import_detail
