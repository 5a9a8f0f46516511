#pragma once

// The rows an export writes, as the lists show them: shared by the workbook writer and the
// rank-history sheet.

#include <string>
#include <vector>

#include "records/rank_types.h"

namespace velquist {

// One keyword row as the list shows it; `ranks` holds one rank text per exported site.
struct ExportRow {
    std::string keyword;
    std::string plan;  // paid only
    std::string unit;  // paid only
    std::string time;
    std::vector<std::string> ranks;
};

struct ExportTable {
    RankKind kind = RankKind::Natural;
    std::vector<std::string> sites;  // the enabled sites, in site-list order
    std::vector<ExportRow> rows;
};

}  // namespace velquist
