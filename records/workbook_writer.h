#pragma once

// What the exports share to write an .xlsx workbook with libxlsxwriter; inside records only.

#include <xlsxwriter.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velquist {

// Creates a new file beside `path` for the workbook being written, so the target is only ever
// replaced by a complete file. Creating it here also finds an unwritable folder before the writer
// does (which would print its own complaint). Returns the name, or "" with `reason`.
std::string CreatePartialFile(const std::string& path, std::string& reason);

// A workbook being written and the first error met; every write after an error is skipped.
struct WorkbookWriter {
    lxw_workbook* workbook = nullptr;
    lxw_worksheet* sheet = nullptr;
    lxw_error error = LXW_NO_ERROR;
    std::vector<lxw_worksheet*> sheets;
    std::string partial;  // the file being written beside the target

    // Starts the workbook in a new file beside `path`, in constant memory: each row goes to a
    // temporary file as it is written, so a sheet of any length costs the same few megabytes.
    // Returns "" or why it could not start.
    std::string start(const std::string& path);
    // Closes the workbook (also after an error) and, when everything was written and `problem`
    // is "", puts it in place of `path`; else removes it. Returns "" or what went wrong.
    std::string finish(const std::string& path, const std::string& problem);

    lxw_worksheet* addSheet(const char* name) {
        sheet = workbook_add_worksheet(workbook, name);
        if (!sheet)
            error = LXW_ERROR_MEMORY_MALLOC_FAILED;
        else
            sheets.push_back(sheet);
        return sheet;
    }
    // In constant memory each row goes to a temporary file as it is written, and the library
    // does not look whether that write worked: a full disk there would leave rows out of a
    // workbook that still reads as written.
    bool rowsKept() const {
        for (lxw_worksheet* each : sheets) {
            FILE* rows = each->optimize_tmpfile;
            if (rows && (std::fflush(rows) != 0 || std::ferror(rows))) return false;
        }
        return true;
    }

    void write(lxw_row_t row, lxw_col_t column, const std::string& text) {
        if (error != LXW_NO_ERROR || text.empty()) return;
        error = worksheet_write_string(sheet, row, column, text.c_str(), nullptr);
    }
    void writeNumber(lxw_row_t row, lxw_col_t column, double number) {
        if (error == LXW_NO_ERROR)
            error = worksheet_write_number(sheet, row, column, number, nullptr);
    }
    void setColumns(lxw_col_t first, lxw_col_t last, double width) {
        if (error == LXW_NO_ERROR) error = worksheet_set_column(sheet, first, last, width, nullptr);
    }
};

}  // namespace velquist
