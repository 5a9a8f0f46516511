#include "core/registrable_domain.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <memory>

namespace velquist {

namespace {

struct PslFree {
    void operator()(psl_ctx_t* context) const noexcept { psl_free(context); }
};
using PslContext = std::unique_ptr<psl_ctx_t, PslFree>;

// The list compiled into libpsl; when the library was built without one, the newest list the
// system holds. Either is read-only once made, so every thread shares the one.
const psl_ctx_t* SuffixList() {
    static const PslContext context = [] {
        // psl_builtin() is static data; psl_free leaves it alone, so one owner type serves both.
        if (const psl_ctx_t* builtin = psl_builtin())
            return PslContext(const_cast<psl_ctx_t*>(builtin));
        return PslContext(psl_latest(nullptr));
    }();
    return context.get();
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The list reads "127.0.0.1" as a name under the unknown suffix "1"; an address is no name.
bool IsIpAddress(const std::string& host) {
    in6_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
    return false;
}

}  // namespace

std::string AddressHost(std::string_view address) {
    while (!address.empty() && IsBlank(address.front())) address.remove_prefix(1);
    if (const auto scheme = address.find("://");
        scheme != std::string_view::npos && address.find_first_of("/?#") > scheme)
        address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find_first_of("/?#\\ \t\r\n"));
    if (const auto at = address.rfind('@'); at != std::string_view::npos)
        address.remove_prefix(at + 1);
    if (!address.empty() && address.front() == '[') {
        // An IPv6 literal keeps its colons; only what follows the bracket is a port.
        address =
            address.substr(0, address.find(']') == std::string_view::npos ? address.size()
                                                                          : address.find(']') + 1);
    } else if (const auto colon = address.find(':'); colon != std::string_view::npos) {
        address = address.substr(0, colon);
    }
    while (!address.empty() && address.back() == '.') address.remove_suffix(1);
    std::string host(address);
    for (char& c : host) c = AsciiLower(c);
    return host;
}

std::string RegistrableDomain(std::string_view address) {
    std::string host = AddressHost(address);
    if (host.empty() || IsIpAddress(host)) return host;
    const psl_ctx_t* list = SuffixList();
    if (!list) return host;
    const char* registrable = psl_registrable_domain(list, host.c_str());
    return registrable ? std::string(registrable) : host;
}

}  // namespace velquist
