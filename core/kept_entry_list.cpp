/*
 * Packs a list of kept entries (address id, page, position) into compact bytes and reads it back
 * with checks. PackKeptEntries sorts the entries by page and position. It writes each as three
 * variable-length numbers: the address id, then the page and position as zigzagged steps from the
 * previous entry, starting from page 0, position 0. KeptEntryUnpacker reads the entries one at a
 * time, keeping the running page and position and the first error it met. UnpackKeptEntries drives
 * it, then checks that every byte was used and that the count matches.
 */
#include "core/kept_entry_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace velquist {

namespace {

void PutNumber(std::string& out, std::uint64_t value) {
    // Seven bits per byte, lowest first, with the high bit meaning more bytes follow: 300 is
    // written as 0xAC 0x02.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::uint64_t Zigzag(std::int64_t value) {
    // Zigzag keeps small negatives short: 0, -1, 1, -2 become 0, 1, 2, 3.
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t Unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

bool FitsInt(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

std::optional<std::string> PackKeptEntries(std::vector<PackedKeptEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const PackedKeptEntry& a, const PackedKeptEntry& b) {
                  return std::tie(a.page, a.position) < std::tie(b.page, b.position);
              });
    std::string packed;
    packed.reserve(entries.size() * 5);
    std::int64_t page = 0;
    std::int64_t position = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackedKeptEntry& entry = entries[i];
        if (entry.addressId < 0) return std::nullopt;
        // After sorting, a repeated page and position sits next to its twin, so comparing with the
        // previous entry finds every duplicate.
        if (i > 0 && entry.page == page && entry.position == position) return std::nullopt;
        PutNumber(packed, static_cast<std::uint64_t>(entry.addressId));
        PutNumber(packed, Zigzag(entry.page - page));
        // Entries (7, page 2, position 5) then (9, page 2, position 8) give the bytes 07 04 0A
        // then 09 00 06.
        PutNumber(packed, Zigzag(entry.position - position));
        page = entry.page;
        position = entry.position;
    }
    return packed;
}

bool KeptEntryUnpacker::fail(std::string what) {
    if (m_error.empty())
        m_error = fmt::format("damaged list of kept entries: {} (entry {}, byte {} of {})", what,
                              m_count + 1, m_at, m_packed.size());
    return false;
}

std::optional<std::uint64_t> KeptEntryUnpacker::number(const char* field) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        if (m_at >= m_packed.size()) {
            fail(fmt::format("it ends inside the {}", field));
            return std::nullopt;
        }
        const auto byte = static_cast<std::uint8_t>(m_packed[m_at++]);
        // Ten bytes carry 64 bits; the tenth may only hold the top one.
        if (shift == 63 && byte > 1) {
            fail(fmt::format("the {} is too long", field));
            return std::nullopt;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
}

bool KeptEntryUnpacker::next(PackedKeptEntry& entry) {
    if (!m_error.empty() || m_at >= m_packed.size()) return false;
    const auto address = number("address id");
    if (!address) return false;
    const auto page = number("page");
    if (!page) return false;
    const auto position = number("position");
    if (!position) return false;
    if (*address > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("the address id is out of range");
    // A step between two ints is below 2^32 either way; bounding it first keeps the sums exact.
    const std::int64_t pageStep = Unzigzag(*page);
    const std::int64_t positionStep = Unzigzag(*position);
    constexpr std::int64_t kLongestStep = std::int64_t{1} << 32;
    if (pageStep > kLongestStep || pageStep < -kLongestStep || positionStep > kLongestStep ||
        positionStep < -kLongestStep || !FitsInt(m_page + pageStep) ||
        !FitsInt(m_position + positionStep))
        return fail("a page or position is out of range");
    // Steps must be strictly increasing in page, then position, as packing leaves them; only the
    // first entry, measured from 0, may step backwards.
    if (m_count > 0 && (pageStep < 0 || (pageStep == 0 && positionStep <= 0)))
        return fail("the entries are out of order");
    m_page = static_cast<int>(m_page + pageStep);
    m_position = static_cast<int>(m_position + positionStep);
    entry = {static_cast<std::int64_t>(*address), m_page, m_position};
    ++m_count;
    return true;
}

bool KeptEntryUnpacker::endsSoundly(std::int64_t expected) {
    if (!m_error.empty()) return false;
    if (m_at < m_packed.size()) return fail("it was not read to its end");
    if (m_count != expected)
        return fail(fmt::format("it holds {} entries where {} are counted", m_count, expected));
    return true;
}

std::optional<std::vector<PackedKeptEntry>> UnpackKeptEntries(std::string_view packed,
                                                              std::int64_t expected,
                                                              std::string* error) {
    std::vector<PackedKeptEntry> entries;
    // Each entry takes at least three bytes, so a count above the byte length cannot be right and
    // must not drive a large reservation.
    if (expected > 0 && static_cast<std::uint64_t>(expected) <= packed.size())
        entries.reserve(static_cast<std::size_t>(expected));
    KeptEntryUnpacker unpacker(packed);
    PackedKeptEntry entry;
    while (unpacker.next(entry)) entries.push_back(entry);
    if (!unpacker.endsSoundly(expected)) {
        if (error) *error = unpacker.error();
        return std::nullopt;
    }
    return entries;
}

}  // namespace velquist
