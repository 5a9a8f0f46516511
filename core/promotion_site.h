#pragma once

#include <string>

namespace velquist {

// A promotion site as stored in table `website`.
struct PromotionSite {
    std::string url;
    int selected = 1;

    bool operator==(const PromotionSite&) const = default;
};

}  // namespace velquist
