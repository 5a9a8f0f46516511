/*
 * Opens a compound file held in memory and hands out one named stream from it. open checks the
 * header, pads the bytes to whole sectors, gathers the sector table from the header's list and its
 * continuation chain, then reads the directory and the mini stream. stream relies on the tables
 * and entries that a successful open built. Every chain walk goes through readChain, which reads
 * either the file's sectors or the mini stream's 64-byte blocks and refuses any index outside the
 * table or the bytes, and any walk longer than the sectors there are.
 */
#include "records/compound_file.h"

#include <algorithm>
#include <limits>

namespace velquist::import_detail {

namespace {

// Chain links above kLastRegularSector are markers rather than sectors; kEndOfChain is the one
// that closes a chain.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFF9;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kEntryBytes = 128;
// Passed as the wanted size to read a chain to its end rather than to a known length.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Folds only a to z to upper case; any other code unit, non-ASCII letters included, must match
// exactly.
char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Folded(x) == Folded(y); });
}

}  // namespace

std::string CompoundFile::open(std::string bytes) {
    m_bytes = std::move(bytes);
    const std::string_view file = m_bytes;
    if (file.size() < kHeaderBytes || !file.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
        return "it is not an xls workbook";
    m_shift = LoadU16(file, 0x1E);
    m_miniShift = LoadU16(file, 0x20);
    // A shift of 9 gives 512-byte sectors and 12 gives 4096; the mini blocks must be 64 bytes.
    if ((m_shift != 9 && m_shift != 12) || m_miniShift != 6 || LoadU16(file, 0x1C) != 0xFFFE)
        return "the workbook's container header is damaged";
    m_miniCutoff = LoadU32(file, 0x38);
    // A last sector cut short reads as zeros rather than failing the whole file.
    if (const std::size_t rest = m_bytes.size() % sectorSize(); rest != 0)
        m_bytes.append(sectorSize() - rest, '\0');
    // The first sector-sized block is the header, so it is not counted. Example: 512-byte sectors
    // and a 2000-byte file pad to 2048 bytes, giving sectors 0 to 2, with sector n starting at (n
    // + 1) * 512.
    const std::size_t sectors = m_bytes.size() / sectorSize() - 1;

    // The sector table is itself spread over sectors listed in the header and a chain after it.
    std::vector<std::uint32_t> tableSectors;
    // The header lists up to 109 table sectors from 0x4C on; marker values are skipped.
    for (std::size_t i = 0; i < 109; ++i) {
        const std::uint32_t s = LoadU32(m_bytes, 0x4C + 4 * i);
        if (s <= kLastRegularSector) tableSectors.push_back(s);
    }
    std::uint32_t next = LoadU32(m_bytes, 0x44);
    // Each continuation sector holds sectorSize/4 - 1 table sector numbers and, in its last four
    // bytes, the next continuation sector; the step and size limits stop a looping chain.
    for (std::size_t steps = 0; next <= kLastRegularSector; ++steps) {
        if (next >= sectors || steps > sectors) return "the workbook's sector table is damaged";
        const std::string_view data =
            std::string_view(m_bytes).substr((std::size_t{next} + 1) << m_shift, sectorSize());
        const std::size_t entries = sectorSize() / 4 - 1;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint32_t s = LoadU32(data, 4 * i);
            if (s <= kLastRegularSector) tableSectors.push_back(s);
        }
        next = LoadU32(data, 4 * entries);
        if (tableSectors.size() > sectors) return "the workbook's sector table is damaged";
    }
    m_fat.clear();
    m_fat.reserve(tableSectors.size() * (sectorSize() / 4));
    for (const std::uint32_t s : tableSectors) {
        // Checking s < sectors keeps the whole sector inside the padded bytes, so the unchecked
        // loads below stay in bounds.
        if (s >= sectors) return "the workbook's sector table is damaged";
        const std::size_t at = (std::size_t{s} + 1) << m_shift;
        for (std::size_t i = 0; i < sectorSize(); i += 4) m_fat.push_back(LoadU32(m_bytes, at + i));
    }

    std::string directory;
    if (!readChain(LoadU32(m_bytes, 0x30), m_fat, kUnbounded, false, directory))
        return "the workbook's directory is damaged";
    m_entries.clear();
    // Entries are 128 bytes each; a trailing partial entry is ignored.
    for (std::size_t at = 0; at + kEntryBytes <= directory.size(); at += kEntryBytes) {
        const std::string_view raw = std::string_view(directory).substr(at, kEntryBytes);
        Entry entry;
        const std::size_t nameBytes = LoadU16(raw, 0x40);
        entry.type = static_cast<std::uint8_t>(raw[0x42]);
        // The name length at 0x40 is in bytes and counts a terminating NUL, which the loop leaves
        // out; a length that is odd, below 2 or above 64 leaves the name empty.
        if (nameBytes >= 2 && nameBytes <= 64 && nameBytes % 2 == 0)
            for (std::size_t i = 0; i + 2 < nameBytes; i += 2)
                entry.name += static_cast<char16_t>(LoadU16(raw, i));
        entry.start = LoadU32(raw, 0x74);
        // Version 3 files keep only the low half of the size; writers leave junk in the other.
        entry.size = m_shift == 9 ? LoadU32(raw, 0x78)
                                  : LoadU32(raw, 0x78) | std::uint64_t{LoadU32(raw, 0x7C)} << 32;
        m_entries.push_back(std::move(entry));
    }
    // Entry 0 must be the root, type 5; its chain in the main table is the mini stream.
    if (m_entries.empty() || m_entries[0].type != 5) return "the workbook's directory is damaged";

    // The mini stream holds the small streams. A damaged one only matters if such a stream is
    // asked for, so it is left empty here.
    m_miniFat.clear();
    m_miniStream.clear();
    // With no mini table (end of chain at 0x3C) readTable succeeds with an empty table; when the
    // table cannot be read, the && skips the mini stream and both stay empty.
    if (readTable(LoadU32(m_bytes, 0x3C), m_miniFat) &&
        !readChain(m_entries[0].start, m_fat, m_entries[0].size, false, m_miniStream)) {
        m_miniFat.clear();
        m_miniStream.clear();
    }
    return {};
}

bool CompoundFile::stream(const std::vector<std::u16string_view>& names, std::string& data,
                          std::string& reason) const {
    // Names are tried in the caller's order and, for each, the entries from 1 on, past the root;
    // only type 2 entries are streams. The first match decides: a failure to read it is returned
    // without trying later names.
    for (const std::u16string_view wanted : names) {
        for (std::size_t i = 1; i < m_entries.size(); ++i) {
            const Entry& entry = m_entries[i];
            if (entry.type != 2 || !SameName(entry.name, wanted)) continue;
            if (entry.size > m_bytes.size()) {
                reason = "the workbook's stream is larger than the file";
                return false;
            }
            // Streams below the cutoff are chained through the mini table in 64-byte blocks of the
            // mini stream.
            const bool mini = entry.size < m_miniCutoff;
            if (!readChain(entry.start, mini ? m_miniFat : m_fat, entry.size, mini, data)) {
                reason = "the workbook's stream is damaged";
                return false;
            }
            return true;
        }
    }
    reason = "the file holds no workbook";
    return false;
}

bool CompoundFile::readChain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                             std::uint64_t wanted, bool mini, std::string& out) const {
    out.clear();
    const std::string_view source = mini ? std::string_view(m_miniStream) : m_bytes;
    const std::size_t size = mini ? std::size_t{1} << m_miniShift : sectorSize();
    // Mini blocks are numbered from the start of the mini stream.
    const std::size_t base = mini ? 0 : sectorSize();  // the header fills the first sector
    // A claimed size is only trusted as far as the bytes there are.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, source.size())));
    // A bounded read stops once the wanted bytes are in, without following the last link: with
    // 512-byte sectors and 700 wanted, the first sector gives 512 bytes and the second only 188. A
    // zero size reads nothing and succeeds. A bounded chain that ends early fails, as kEndOfChain
    // is never below the table's size.
    for (std::size_t steps = 0; out.size() < wanted; ++steps) {
        // Only an unbounded read ends successfully at the end-of-chain marker.
        if (start == kEndOfChain && wanted == kUnbounded) return true;
        // A chain longer than the sectors there are loops; it never yields more than the file.
        if (start >= table.size() || steps > source.size() / size) return false;
        const std::size_t at = base + std::size_t{start} * size;
        // Written as a subtraction so at + size cannot overflow.
        if (at > source.size() || source.size() - at < size) return false;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, wanted - out.size()));
        out.append(source.substr(at, take));
        start = table[start];
    }
    return true;
}

bool CompoundFile::readTable(std::uint32_t start, std::vector<std::uint32_t>& table) const {
    std::string bytes;
    // No chain means no table: success, with `table` left as it was.
    if (start == kEndOfChain) return true;
    if (!readChain(start, m_fat, kUnbounded, false, bytes)) return false;
    table.reserve(bytes.size() / 4);
    // Trailing bytes short of four are dropped.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) table.push_back(LoadU32(bytes, i));
    return true;
}

}  // namespace velquist::import_detail
