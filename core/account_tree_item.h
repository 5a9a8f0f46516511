#pragma once

#include <string>

namespace velquist {

// One plan or unit of the paid account tree (unitId 0 and an empty unit for a plan).
struct STRUCT_TREEDATA {
    int planId = 0;
    std::string plan;
    int unitId = 0;
    std::string unit;
};

}  // namespace velquist
