/*
 * Checks that RegistrableDomain reduces an address to the domain one label below its public
 * suffix. The address may be bare or a full URL with scheme, user, port, path, upper case, a
 * trailing dot, spaces or text after it. IP hosts and a bare suffix come back as themselves, and
 * input with no host gives empty text.
 */
#include "core/registrable_domain.h"

#include <gtest/gtest.h>

namespace velquist {
namespace {

TEST(RegistrableDomain, ByThePublicSuffixList) {
    struct Case {
        const char* address;
        const char* domain;
    };
    const Case cases[] = {
        {"www.a.com", "a.com"},
        {"m.a.com", "a.com"},
        {"a.com", "a.com"},
        {"shop.example.com.cn", "example.com.cn"},
        {"http://www.x.co.uk/p?q", "x.co.uk"},
        {"https://user@WWW.Example.COM:8080/path", "example.com"},
        {"  www.a.com/x/y.html ", "a.com"},
        {"www.a.com.", "a.com"},
        {"www.a.com › 鲜花", "a.com"},
        // No registrable domain: the host stands for itself.
        {"127.0.0.1", "127.0.0.1"},
        {"http://127.0.0.1:8080/x", "127.0.0.1"},
        {"http://[::1]:8080/x", "[::1]"},
        {"com.cn", "com.cn"},
        {"", ""},
        {"/just/a/path", ""},
    };
    // The address is streamed with each failure, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(RegistrableDomain(c.address), c.domain) << c.address;
}

}  // namespace
}  // namespace velquist
