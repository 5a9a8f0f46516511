#pragma once

// What the two halves of the schedules share: the texts of the units and the store of the unit
// folder. Not for other callers.

namespace velquist::schedule_detail {

// Every unit velquist writes begins its facts with this key; a unit without it is not ours.
inline constexpr const char* kMarkerKey = "X-Velquist-Kind";
// Unit names start with it ("velquist-query-natural").
inline constexpr const char* kUnitPrefix = "velquist-query-";

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace velquist::schedule_detail
