/*
 * Validates, reads and rewrites the proxy list file. ReadProxyList trims each line, skips blank
 * and "#" lines, and checks the rest with ProxyUrlProblem, stopping at the first bad line.
 * EditProxyList holds an exclusive flock on a ".lock" file beside the list while it reads the
 * list, lets the caller's change edit the URLs and writes them back through WriteProxyList.
 * MaskProxyPassword only rewrites a URL for display.
 */
#include "net/proxy_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_replace.h"

namespace velquist {

namespace {

constexpr std::string_view kSchemes[] = {"http://", "socks5://", "socks5h://"};
// A list is a few dozen lines; anything far larger is not one this program wrote.
constexpr std::size_t kMaxListBytes = 1024 * 1024;

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Control characters, space and DEL are refused, and so are '/', '?' and '#', which would end the
// authority part of a URL early. An '@' is allowed, so a password may contain one.
bool IsPlainText(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#')
            return false;
    return true;
}

// Spaces and tabs go from both ends, and a trailing "\r" goes too, so a file with CRLF line
// endings reads the same as one with LF.
std::string TrimLine(std::string_view line) {
    std::size_t first = 0;
    std::size_t last = line.size();
    while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
    while (last > first &&
           (line[last - 1] == ' ' || line[last - 1] == '\t' || line[last - 1] == '\r'))
        --last;
    return std::string(line.substr(first, last - first));
}

}  // namespace

std::string ProxyListPath(const std::string& dataFolder) {
    return dataFolder + "/" + kProxyListFileName;
}

std::optional<std::string> ProxyUrlProblem(std::string_view url) {
    std::string_view rest;
    for (const std::string_view scheme : kSchemes)
        if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
    if (rest.data() == nullptr) return "它不以 http://、socks5:// 或 socks5h:// 开头";
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The last '@' splits off the credentials, so an '@' inside a password stays in them.
    // Credentials that are empty or start with ':' have no user name and are refused.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        if (credentials.empty() || credentials.front() == ':' || !IsPlainText(credentials))
            return "用户名或密码不可用";
        rest = rest.substr(at + 1);
    }
    std::string_view host = rest;
    std::string_view port;
    // A bracketed IPv6 literal may hold only hex digits, ':' and '.'. The host keeps its brackets,
    // and "[]" (close == 1) is refused.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return "地址不完整";
        for (const char c : rest.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return "地址不可用";
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "地址后有多余的内容";
            port = after.substr(1);
            if (port.empty()) return "端口为空";
        }
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return "端口为空";
    }
    if (host.empty()) return "没有主机名";
    if (host.front() != '[')
        for (const char c : host)
            if (!IsHostChar(c)) return "主机名不可用";
    if (!port.empty()) {
        // With at most five digits, value cannot overflow. "65536" passes this length test and
        // fails the range test below, and "0" fails it too.
        if (port.size() > 5) return "端口不在 1-65535 之间";
        long value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return "端口不是数字";
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return "端口不在 1-65535 之间";
    }
    return std::nullopt;
}

std::string MaskProxyPassword(const std::string& url) {
    const auto schemeEnd = url.find("://");
    const auto at = url.rfind('@');
    if (schemeEnd == std::string::npos || at == std::string::npos || at < schemeEnd) return url;
    const auto colon = url.find(':', schemeEnd + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

ProxyListRead ReadProxyList(const std::string& path) {
    ProxyListRead read;
    std::error_code missing;
    // exists gives false with no error only for a missing file, which reads as an empty list. An
    // error from exists falls through to the open attempt below.
    if (!std::filesystem::exists(path, missing) && !missing) {
        read.ok = true;
        return read;
    }
    std::ifstream file(path, std::ios::binary);
    // Opening a directory as a stream can succeed, so a directory is refused explicitly.
    if (!file || std::filesystem::is_directory(path, missing)) {
        read.error = "代理列表无法读取：" + path;
        return read;
    }
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    // The whole file has already been read when its size is checked.
    if (text.size() > kMaxListBytes) {
        read.error = "代理列表过大：" + path;
        return read;
    }
    std::istringstream lines(text);
    std::string line;
    // number counts every line, blank and comment lines included, so the error names the line as
    // an editor shows it.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string url = TrimLine(line);
        if (url.empty() || url.front() == '#') continue;
        if (const auto problem = ProxyUrlProblem(url)) {
            read.error = "代理列表第 " + std::to_string(number) + " 行不可用（" + *problem + "）";
            return read;
        }
        read.urls.push_back(url);
    }
    read.ok = true;
    return read;
}

bool EditProxyList(const std::string& path,
                   const std::function<bool(std::vector<std::string>&, std::string&)>& change,
                   std::string& error) {
    const std::string lockPath = path + ".lock";
    // The lock file is created when absent and is never removed. O_CLOEXEC keeps the descriptor
    // out of child processes.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "代理列表无法锁定：" + lockPath;
        return false;
    }
    // The guard closes fd on every return below, which also releases the flock.
    struct LockFile {
        int fd;
        ~LockFile() { ::close(fd); }  // closing lets go of the lock too
    } lock{fd};
    int locked = -1;
    // flock waits until any other holder lets go. A wait cut short by a signal is retried.
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        error = "代理列表无法锁定：" + lockPath;
        return false;
    }
    ProxyListRead read = ReadProxyList(path);
    if (!read.ok) {
        error = read.error;
        return false;
    }
    // When change refuses, its reason stays in error and the file is not written. URLs that change
    // adds are written without being checked by ProxyUrlProblem.
    if (!change(read.urls, error)) return false;
    if (!WriteProxyList(path, read.urls)) {
        error = "代理列表无法保存：" + path;
        return false;
    }
    return true;
}

bool WriteProxyList(const std::string& path, const std::vector<std::string>& urls) {
    std::string content;
    // Every URL ends with "\n", the last one included. An empty vector writes an empty file, which
    // reads back as an empty list.
    for (const std::string& url : urls) content += url + "\n";
    return ReplaceFile(path, content, FileAccess::OwnerOnly);
}

}  // namespace velquist
