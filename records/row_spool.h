#pragma once

// Rows of text cells kept in an unnamed temporary file (in TMPDIR, else /tmp) instead of in
// memory. A long list is read from the database into it at the database's pace, so the read (and
// the shared lock it holds) ends as soon as it would with the list in memory, and is then written
// out at the reader's pace: a terminal, a pipe, or a second pass over every row.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velquist {

class RowSpool {
  public:
    RowSpool();

    // False when no temporary file could be made.
    bool isOpen() const { return m_file != nullptr; }
    std::size_t rowCount() const { return m_rows; }
    // Appends a row; false when the file could not take it (a full disk).
    bool append(const std::vector<std::string>& cells);
    // Hands `use` every row appended so far, in order, in one reused vector; may be called again.
    // False when the file could not be read back.
    bool replay(const std::function<void(const std::vector<std::string>&)>& use);

  private:
    struct Closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
    std::size_t m_rows = 0;
};

}  // namespace velquist
