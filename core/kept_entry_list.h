#pragma once

// The packed list of one kept check's entries, stored in serpcheck.entries beside the number of
// entries (serpcheck.entryCount). A year of daily checks keeps tens of millions of entries: one
// row each cost about 15 bytes on disk, the packed list about 5.
//
// Layout: per entry, best first, three numbers in the base-128 form (seven bits a byte, low
// bits first, the top bit set on every byte but the last): the address id (serpaddress.id),
// then the page and the position each as the change from the entry before (from 0 for the
// first), zigzag-coded so that a paid list's step back to slot 1 of the right column stays one
// byte. Natural entries step one position at a time and now and then one page, so every entry
// takes its address id's bytes and two more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquist {

struct PackedKeptEntry {
    std::int64_t addressId = 0;
    int page = 0;
    int position = 0;

    bool operator==(const PackedKeptEntry&) const = default;
};

// The entries packed in page, then position order; nullopt when two share a place or an
// address id is negative, which no stored list may hold.
std::optional<std::string> PackKeptEntries(std::vector<PackedKeptEntry> entries);

// Reads a packed list entry by entry, never past its end. A list that ends inside an entry,
// holds a number too long for its field, or steps back in order is damaged: next() stops and
// error() says where.
class KeptEntryUnpacker {
  public:
    explicit KeptEntryUnpacker(std::string_view packed) : m_packed(packed) {}

    // The next entry; false at the end of the list or at damage.
    bool next(PackedKeptEntry& entry);
    // Empty while the list reads soundly.
    const std::string& error() const { return m_error; }
    // The entries read so far.
    std::int64_t count() const { return m_count; }
    // After the last next(): whether the list was whole and held `expected` entries; when not,
    // error() says why.
    bool endsSoundly(std::int64_t expected);

  private:
    bool fail(std::string what);
    std::optional<std::uint64_t> number(const char* field);

    std::string_view m_packed;
    std::size_t m_at = 0;
    std::int64_t m_count = 0;
    int m_page = 0;
    int m_position = 0;
    std::string m_error;
};

// Every entry of a packed list that should hold `expected` of them; nullopt, with the reason in
// `error` when given, when it is damaged.
std::optional<std::vector<PackedKeptEntry>> UnpackKeptEntries(std::string_view packed,
                                                              std::int64_t expected,
                                                              std::string* error = nullptr);

}  // namespace velquist
