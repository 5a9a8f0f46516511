#pragma once

// The loaders the window reads its competitor page and kept-page dialog with: the kept result
// pages of the database, through the same reads as `velquist competitors`, `history passed` and
// `serp`.

#include <string>

#include "ui/analysis/analysis_data.h"

namespace velquist::ui {

AnalysisLoaders MakeAnalysisLoaders(const std::string& dbPath);

}  // namespace velquist::ui
