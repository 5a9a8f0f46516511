#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquist {

// The proxies the search engine's requests go through, one URL a line in a file of the data
// folder. The file may hold passwords, so it is written readable by its owner alone.
inline constexpr const char* kProxyListFileName = "proxies.txt";

std::string ProxyListPath(const std::string& dataFolder);

// What is wrong with a proxy URL, or nullopt when it is usable: "http://", "socks5://" or
// "socks5h://", an optional "user:password@", a host and an optional port (1-65535), and
// nothing after it but an optional "/".
std::optional<std::string> ProxyUrlProblem(std::string_view url);

// The URL with its password replaced by "***", for lists and messages.
std::string MaskProxyPassword(const std::string& url);

struct ProxyListRead {
    bool ok = false;
    std::vector<std::string> urls;
    std::string error;  // when !ok: what could not be read, naming the line
};

// A missing file is an empty list. Blank lines and lines starting with "#" are skipped; any
// other line that is not a usable URL makes the whole read fail, so a damaged list never lets a
// run go out directly.
ProxyListRead ReadProxyList(const std::string& path);

// Replaces the list whole (0600). False when it could not be written; the old list stays.
bool WriteProxyList(const std::string& path, const std::vector<std::string>& urls);

// Reads the list, lets `change` edit it and writes it back, holding a lock beside the file all
// the while, so two copies editing at once do not lose each other's change. `change` returns
// false (with its reason in `error`) to leave the file as it was. False with `error` set when
// the list could not be read, locked or written.
bool EditProxyList(const std::string& path,
                   const std::function<bool(std::vector<std::string>&, std::string&)>& change,
                   std::string& error);

}  // namespace velquist
