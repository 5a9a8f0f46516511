/*
 * Scans for address elements with plain find calls. next resumes each search at m_from, just past
 * the last "</cite>" it returned, and sets m_done once an element has no end, so later calls
 * return nothing without searching again. ItemsWithoutAddresses pairs a scan for "<li" items with
 * one such call.
 */
#include "engine/address_elements.h"

namespace velquist {

namespace {
constexpr std::string_view kOpenWithAttributes = "<cite";
constexpr std::string_view kOpenBare = "<cite>";
constexpr std::string_view kClose = "</cite>";
constexpr std::string_view kItemOpen = "<li";

// "<li>" or "<li class=...>", never "<link".
bool HoldsItem(std::string_view block) {
    for (auto at = block.find(kItemOpen); at != std::string_view::npos;
         at = block.find(kItemOpen, at + kItemOpen.size())) {
        const std::size_t next = at + kItemOpen.size();
        // A "<li" at the very end of the block has no following character, and no later match can
        // exist either, so the search stops.
        if (next >= block.size()) return false;
        const char c = block[next];
        if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') return true;
    }
    return false;
}
}  // namespace

bool ItemsWithoutAddresses(std::string_view block, AddressElements::Form form) {
    return HoldsItem(block) && !AddressElements(block, form).next();
}

std::optional<std::string_view> AddressElements::next() {
    if (m_done) return std::nullopt;
    const std::string_view open = m_form == Form::Bare ? kOpenBare : kOpenWithAttributes;
    const std::size_t start = m_text.find(open, m_from);
    std::size_t contentFrom = std::string_view::npos;
    if (start != std::string_view::npos) {
        contentFrom = start + open.size();
        if (m_form == Form::WithAttributes) {
            const std::size_t tagEnd = m_text.find('>', contentFrom);
            // With no ">" after "<cite" the element cannot be complete, so npos flows on into the
            // close check and ends the scan.
            contentFrom = tagEnd == std::string_view::npos ? tagEnd : tagEnd + 1;
        }
    }
    const std::size_t close =
        contentFrom == std::string_view::npos ? contentFrom : m_text.find(kClose, contentFrom);
    if (close == std::string_view::npos) {
        // A later "<cite" has its ">" and "</cite>" no earlier than this one's, so none follows.
        m_done = true;
        return std::nullopt;
    }
    m_from = close + kClose.size();
    return m_text.substr(start, m_from - start);
}

}  // namespace velquist
