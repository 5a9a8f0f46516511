#pragma once

// Keyword rows put straight into a test database, and counts read back from it.

#include <gtest/gtest.h>

#include <string>

#include "core/database.h"

namespace velquist::testing {

// `count` keywords "kw0", "kw1", ... with ids 1, 2, ...; paid ones in unit 'u' of plan 'p'.
inline void InsertKeywords(const std::string& db, int count, bool paid) {
    DbConnection c(db);
    for (int i = 0; i < count; ++i) {
        DbStatement s(c, paid ? "INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES "
                                "(?,'u','p',?,1)"
                              : "INSERT INTO seokeyword (keyword,keywordId) VALUES (?,?)");
        s.bindText(1, "kw" + std::to_string(i));
        s.bindInt(2, i + 1);
        ASSERT_EQ(s.step(), kSqliteDone);
    }
}

inline int Count(const std::string& db, const std::string& sql) {
    DbConnection c(db);
    return ReadSingleInt(c, sql);
}

}  // namespace velquist::testing
