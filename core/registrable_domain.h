#pragma once

#include <string>
#include <string_view>

namespace velquist {

// The host an address names, lower-cased: the part after a scheme ("http://") and any user
// ("user@"), up to its port, path, query or fragment. "" when there is none.
std::string AddressHost(std::string_view address);

// The domain a result belongs to, as the Public Suffix List draws registrable domains:
// "www.a.com" and "m.a.com" -> "a.com", "shop.example.com.cn" -> "example.com.cn". A host with
// no registrable domain (an IP address, a bare public suffix such as "com.cn", an unknown name)
// stands for itself, so that such results still group by their host.
std::string RegistrableDomain(std::string_view address);

}  // namespace velquist
