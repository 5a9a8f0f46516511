#pragma once

// The compound file container of .xls workbooks: a small file system of streams in fixed-size
// sectors. Read only as far as finding one stream needs; every index and chain is checked, so a
// damaged or hostile file yields a reason, never a read outside the bytes. Not part of the
// records interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::import_detail {

// Little-endian fields of a byte block; the caller checks the bounds first.
inline std::uint16_t LoadU16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}
inline std::uint32_t LoadU32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(LoadU16(bytes, at)) |
           static_cast<std::uint32_t>(LoadU16(bytes, at + 2)) << 16;
}

class CompoundFile {
  public:
    // Takes the whole file. Returns "" when the header and sector tables make sense, else why not.
    std::string open(std::string bytes);

    // The first stream whose name is one of `names` (compared without case, in the order given);
    // false with `reason` set when there is none or it cannot be read.
    bool stream(const std::vector<std::u16string_view>& names, std::string& data,
                std::string& reason) const;

  private:
    struct Entry {
        std::u16string name;
        std::uint8_t type = 0;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    std::size_t sectorSize() const { return std::size_t{1} << m_shift; }
    bool readChain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                   std::uint64_t wanted, bool mini, std::string& out) const;
    bool readTable(std::uint32_t start, std::vector<std::uint32_t>& table) const;

    std::string m_bytes;
    unsigned m_shift = 9;
    unsigned m_miniShift = 6;
    std::uint32_t m_miniCutoff = 4096;
    std::vector<std::uint32_t> m_fat;
    std::vector<std::uint32_t> m_miniFat;
    std::vector<Entry> m_entries;
    std::string m_miniStream;
};

}  // namespace velquist::import_detail
