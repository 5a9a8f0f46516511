/*
 * A gtest fixture that gives each test a fresh SQLite database, built with the program's schema in
 * a temporary folder of its own, plus helpers that run raw SQL and read results back as text.
 * SetUp makes the folder, syncs the schema with a silent notifier and resets the shared Process()
 * state, so values left by an earlier test cannot reach a later one; TearDown deletes the folder.
 * Every helper opens and closes its own connection, so no handle is held between calls and the
 * code under test sees only committed data.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process_state.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "recording_notifier.h"

namespace velquist::testing {

// A fresh database with the program's schema in a folder of its own, removed afterwards.
class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string
        // whose last six characters are exactly those X's.
        std::string pattern = (std::filesystem::temp_directory_path() / "velquist-records-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_dbPath = m_folder + "/main_360.db";
        SilentNotifier silent;
        // A failed schema sync ends SetUp through the assertion, so no test body runs against a
        // partial database.
        ASSERT_TRUE(SyncSchema(m_dbPath, BuiltinSchemaScript(), kSchemaFromText, silent));
        // Process() is shared by every test in the binary; clearing sites, tree items and the
        // column count here keeps each test's start the same whatever ran before it.
        Process().setPromotionSites({});
        Process().setTreeItems({});
        Process().siteColumnCount = 0;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    const std::string& dbPath() const { return m_dbPath; }
    const std::string& folder() const { return m_folder; }

    // Runs SQL of the test's own, outside the code under test.
    void exec(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_dbPath.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free releases it; a null error means success and
        // yields an empty message.
        const std::string message = error ? error : "";
        sqlite3_free(error);
        // The handle is closed before the assertion, because a failing ASSERT returns from the
        // function and would otherwise leave it open.
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message << " in: " << sql;
    }

    // All rows of a query, every column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> result;
        sqlite3* db = nullptr;
        if (sqlite3_open(m_dbPath.c_str(), &db) != SQLITE_OK) {
            // sqlite3_open can hand back a handle even when it fails, so it is closed before
            // reporting.
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open " << m_dbPath;
            return result;
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
        } else {
            // Reading stops at the first step that is not a row; a step error ends the loop
            // quietly, returning the rows read so far.
            while (sqlite3_step(statement) == SQLITE_ROW) {
                auto& row = result.emplace_back();
                for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                    const auto* text = sqlite3_column_text(statement, c);
                    // Text is fetched before its byte count so the length matches the text
                    // conversion; an integer 5 becomes "5", and a NULL column becomes the literal
                    // "NULL".
                    row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                     sqlite3_column_bytes(statement, c))
                                       : "NULL");
                }
            }
        }
        // Runs on the prepare-failure path too, where the statement is still null and finalizing
        // it does nothing.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return result;
    }

    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> values;
        // at(0) throws if a query returns rows with no columns.
        for (auto& row : rows(sql)) values.push_back(row.at(0));
        return values;
    }

    int count(const std::string& table) const {
        // The table name is pasted into the SQL unquoted; COUNT(*) always yields one row, so at()
        // throws only when the query itself failed and rows() returned nothing.
        return std::stoi(rows("SELECT COUNT(*) FROM " + table).at(0).at(0));
    }

  private:
    std::string m_folder;
    std::string m_dbPath;
};

}  // namespace velquist::testing
