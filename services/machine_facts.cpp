/*
 * Gathers descriptive facts about the host (CPU brand, total RAM, OS name and word size) and
 * derives a machine identity from physical network adapter addresses. Most facts pair a reader
 * that queries the system with a pure parser (CpuBrandFromCpuinfo, OsNameFromOsRelease,
 * OsBitsFromMachine, MemoryTextFromBytes) that can be called on given text. The identity path runs
 * PhysicalAdapterAddresses, then JoinAdapterAddresses, then ResolveMachineIdentity, which falls
 * back to a client id kept in the settings file when no address is found. ProcessMachineIdentity
 * runs that path once per process and caches the result in function statics.
 */
#include "services/machine_facts.h"

#include <cpuid.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/settings.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace velquist {

namespace {

// Reads at most limit bytes, so a longer file is cut at limit. A missing or unreadable file gives
// "", the same as an empty one. The buffer is sized to limit first, then shrunk to the bytes
// actually read.
std::string ReadSmallFile(const std::string& path, std::size_t limit = 64 * 1024) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// One value of an os-release line: double quotes allow \" \\ \$ \` escapes, single quotes are
// literal, and an unquoted value is taken as it stands.
std::string UnquoteShellValue(std::string_view value) {
    // Quotes count only as a matching pair at both ends; a value with a single quote at one end is
    // returned literally.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        const std::string_view inner = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // Only the four listed characters are unescaped. Example: inner a\"b gives a"b, while
            // a\nb keeps its backslash, and a trailing lone backslash is kept too.
            if (inner[i] == '\\' && i + 1 < inner.size() &&
                std::string_view("\"\\$`").find(inner[i + 1]) != std::string_view::npos) {
                ++i;
            }
            out.push_back(inner[i]);
        }
        return out;
    }
    return std::string(value);
}

std::optional<MacAddress> ParseMacText(std::string_view text) {
    // Accepts only the 17-character XX:XX:XX:XX:XX:XX form after trimming, in either hex case; any
    // other separator or a missing digit gives nullopt. Byte i is read at offsets 3i and 3i+1 with
    // its colon at 3i-1, so byte 2 comes from offsets 6 and 7 with the colon at 5.
    const std::string trimmed = TrimWhitespace(text);
    if (trimmed.size() != 17) return std::nullopt;
    MacAddress address{};
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0 && trimmed[i * 3 - 1] != ':') return std::nullopt;
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = trimmed[i * 3 + j];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        address[i] = static_cast<std::uint8_t>(value);
    }
    return address;
}

bool IsZero(const MacAddress& address) {
    // An all-zero address counts as no address in PhysicalAdapterAddresses.
    return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::string OsText(const MachineFacts& facts) {
    // osBits is appended after a space, so "Linux" and "64" give "Linux 64".
    return TrimWhitespace(facts.osName) + " " + facts.osBits;
}

MachineFacts GatherMachineFacts() {
    MachineFacts facts;
    facts.cpu = TrimWhitespace(CpuText());
    facts.memory = TrimWhitespace(MemoryText());
    facts.osName = TrimWhitespace(OsNameText());
    facts.osBits = TrimWhitespace(OsBitsText());
    return facts;
}

std::string CpuText() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 reports the highest extended leaf. The brand string needs leaves 0x80000002
    // to 0x80000004, each giving 16 bytes from EAX, EBX, ECX and EDX in that order, 48 bytes in
    // all.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) && eax >= 0x80000004u) {
        char brand[49] = {};
        for (unsigned int leaf = 0; leaf < 3; ++leaf) {
            unsigned int regs[4] = {};
            __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            std::memcpy(brand + leaf * 16, regs, sizeof regs);
        }
        // The 49th byte stays zero and strnlen caps at 48, so a brand without a terminator still
        // yields at most 48 characters.
        const std::string text = TrimWhitespace(std::string(brand, ::strnlen(brand, 48)));
        if (!text.empty()) return text;
    }
    // A blank or unavailable brand falls back to /proc/cpuinfo, read up to 1 MiB.
    return CpuBrandFromCpuinfo(ReadSmallFile("/proc/cpuinfo", 1024 * 1024));
}

// Returns the trimmed value of the first "model name" line, or "" if there is none. Each line
// splits at its first colon, so colons inside the value survive.
std::string CpuBrandFromCpuinfo(std::string_view cpuinfo) {
    std::istringstream in{std::string(cpuinfo)};
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (TrimWhitespace(line.substr(0, colon)) == "model name")
            return TrimWhitespace(line.substr(colon + 1));
    }
    return {};
}

std::string MemoryText() {
    struct sysinfo info {};
    // A failing sysinfo reports "RAM: 0 MB" rather than an empty text. totalram counts units of
    // mem_unit bytes, and widening to 64 bits before multiplying keeps the byte total from
    // overflowing.
    if (::sysinfo(&info) != 0) return MemoryTextFromBytes(0);
    return MemoryTextFromBytes(static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

// Whole MiB, rounded down: 8589934592 bytes >> 20 gives "RAM: 8192 MB".
std::string MemoryTextFromBytes(std::uint64_t totalBytes) {
    return "RAM: " + std::to_string(totalBytes >> 20) + " MB";
}

std::string OsNameText() {
    // /etc/os-release is tried before /usr/lib/os-release. When neither yields a name, uname's
    // sysname is used, and a failing uname gives "".
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::string name = OsNameFromOsRelease(ReadSmallFile(path));
        if (!name.empty()) return name;
    }
    struct utsname names {};
    if (::uname(&names) == 0) return names.sysname;
    return {};
}

std::string OsNameFromOsRelease(std::string_view osRelease) {
    // Later lines override earlier ones for the same key. PRETTY_NAME wins; otherwise NAME is
    // used, with VERSION appended after a space when present. Without NAME the result is "".
    std::string prettyName, name, version;
    std::istringstream in{std::string(osRelease)};
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = TrimWhitespace(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed.substr(0, eq);
        const std::string value = TrimWhitespace(UnquoteShellValue(trimmed.substr(eq + 1)));
        if (key == "PRETTY_NAME") prettyName = value;
        if (key == "NAME") name = value;
        if (key == "VERSION") version = value;
    }
    if (!prettyName.empty()) return prettyName;
    if (name.empty()) return {};
    return version.empty() ? name : name + " " + version;
}

std::string OsBitsText() {
    struct utsname names {};
    // When uname fails, the word size follows this build's pointer size instead.
    if (::uname(&names) != 0) return OsBitsFromMachine(sizeof(void*) == 8 ? "x86_64" : "i686");
    return OsBitsFromMachine(names.machine);
}

std::string OsBitsFromMachine(std::string_view machine) {
    static constexpr std::string_view k64[] = {"x86_64",  "amd64",   "aarch64", "arm64",
                                               "ia64",    "ppc64",   "ppc64le", "s390x",
                                               "sparc64", "riscv64", "mips64",  "loongarch64"};
    // Only the listed names, matched exactly and case-sensitively, give "64". Anything else,
    // including an empty name, gives "32".
    return std::find(std::begin(k64), std::end(k64), machine) != std::end(k64) ? "64" : "32";
}

std::string WindowsOsNameText(const WindowsVersion& v) {
    // An unavailable version gives "". Unlisted minors under majors 4, 5 and 6 leave the name
    // empty, while only majors outside 4 to 6 get the unknown-system text. The service pack is
    // always appended after a space.
    if (!v.available) return {};
    constexpr unsigned kWorkstation = 1;
    constexpr unsigned kAmd64 = 9;
    std::string name;
    if (v.major == 4) {
        if (v.minor == 0 && v.platformId == 2) name = "Microsoft Windows NT 4.0";
        if (v.minor == 0 && v.platformId == 1) name = "Microsoft Windows 95";
        if (v.minor == 10) name = "Microsoft Windows 98";
        if (v.minor == 90) name = "Microsoft Windows Me";
    } else if (v.major == 5) {
        if (v.minor == 0) name = "Microsoft Windows 2000";
        if (v.minor == 1) name = "Microsoft Windows XP";
        if (v.minor == 2) {
            // Version 5.2 splits three ways: workstation product type on the AMD64 architecture
            // value, then the R2 flag for the rest.
            if (v.productType == kWorkstation && v.processorArchitecture == kAmd64)
                name = "Microsoft Windows XP Professional x64 Edition";
            else if (!v.serverR2)
                name = "Microsoft Windows Server 2003";
            else
                name = "Microsoft Windows Server 2003 R2";
        }
    } else if (v.major == 6) {
        const bool workstation = v.productType == kWorkstation;
        if (v.minor == 0)
            name = workstation ? "Microsoft Windows Vista" : "Microsoft Windows Server 2008";
        if (v.minor == 1)
            name = workstation ? "Microsoft Windows 7" : "Microsoft Windows Server 2008 R2";
        if (v.minor == 2) name = "Microsoft Windows 8";
    } else {
        name = "未知操作系统";
    }
    return name + " " + v.servicePack;
}

std::optional<MacAddress> PermanentAddressOf(const std::string& interfaceName) {
    // A name must leave room for its terminator in ifr_name. The ifreq is zero-filled, so copying
    // the name without its terminator still leaves it terminated.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return std::nullopt;
    // The socket serves only as a handle for the ethtool ioctl.
    const UniqueFd socketFd = AdoptFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return std::nullopt;
    // struct ethtool_perm_addr ends in a flexible array; room for any hardware address.
    constexpr std::uint32_t kMaxAddressBytes = 32;
    alignas(
        ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + kMaxAddressBytes] = {};
    auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
    request->cmd = ETHTOOL_GPERMADDR;
    // size states the room in the buffer for the query. A size under 6 afterwards cannot fill a
    // MAC address, so it is rejected.
    request->size = kMaxAddressBytes;
    ifreq interfaceRequest{};
    std::memcpy(interfaceRequest.ifr_name, interfaceName.c_str(), interfaceName.size());
    interfaceRequest.ifr_data = reinterpret_cast<char*>(buffer);
    if (::ioctl(socketFd.get().fd, SIOCETHTOOL, &interfaceRequest) != 0) return std::nullopt;
    if (request->size < 6) return std::nullopt;
    MacAddress address{};
    // Only the first 6 bytes are kept, even when the hardware address is longer.
    std::memcpy(address.data(), request->data, address.size());
    return address;
}

std::vector<MacAddress> PhysicalAdapterAddresses(
    const std::string& sysClassNet,
    const std::function<std::optional<MacAddress>(const std::string& name)>& permanentAddress) {
    namespace fs = std::filesystem;
    // Names are sorted before use, so the address order, and with it the joined identity text,
    // does not follow directory order. A directory error stops the listing but keeps the names
    // already read.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(sysClassNet, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());

    constexpr unsigned kLoopbackType = 772;  // ARPHRD_LOOPBACK
    std::vector<MacAddress> addresses;
    for (const auto& name : names) {
        const std::string folder = sysClassNet + "/" + name;
        // Loopback is skipped by its type number. A missing type file reads as "" and is not
        // skipped.
        if (TrimWhitespace(ReadSmallFile(folder + "/type", 64)) == std::to_string(kLoopbackType))
            continue;
        // Bridges, veth pairs, tunnels and the like have no device behind them.
        if (!fs::exists(folder + "/device", ec)) continue;
        // A given permanentAddress function replaces the ethtool query. When it yields nothing or
        // all zeros, the adapter's current address file is parsed instead.
        std::optional<MacAddress> address =
            permanentAddress ? permanentAddress(name) : PermanentAddressOf(name);
        if (!address || IsZero(*address))
            address = ParseMacText(ReadSmallFile(folder + "/address", 256));
        // Adapters with neither a usable permanent nor a usable current address add nothing.
        if (address && !IsZero(*address)) addresses.push_back(*address);
    }
    return addresses;
}

std::string JoinAdapterAddresses(const std::vector<MacAddress>& addresses) {
    // Each address becomes 12 uppercase hex digits, with '|' between addresses. Example:
    // 00:1A:2B:3C:4D:5E and 02:00:00:00:00:01 give 001A2B3C4D5E|020000000001; an empty list gives
    // "".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string joined;
    for (const auto& address : addresses) {
        if (!joined.empty()) joined.push_back('|');
        for (const std::uint8_t byte : address) {
            joined.push_back(kHex[byte >> 4]);
            joined.push_back(kHex[byte & 0x0F]);
        }
    }
    return joined;
}

MachineIdentity ResolveMachineIdentity(const std::string& rawAddresses,
                                       const std::string& settingsPath) {
    MachineIdentity identity;
    identity.raw = rawAddresses;
    // Found addresses are form-encoded and used directly, and nothing is stored. Only when none
    // are found is the settings file read, reusing a saved client id or writing a new one.
    if (!rawAddresses.empty()) {
        identity.encoded = UrlEncodeForm(rawAddresses);
        return identity;
    }
    // Read back whole: a token cut short would name another computer from the second run on.
    const RankSettings settings(settingsPath);
    identity.encoded = settings.readClientId();
    if (identity.encoded.empty()) identity.encoded = settings.writeClientId().id;
    return identity;
}

MachineIdentity ProcessMachineIdentity(const std::string& settingsPath) {
    // call_once runs the resolution at most once per process. Later calls return the first result
    // even when they pass a different settingsPath.
    static std::once_flag once;
    static MachineIdentity identity;
    std::call_once(once, [&settingsPath] {
        identity =
            ResolveMachineIdentity(JoinAdapterAddresses(PhysicalAdapterAddresses()), settingsPath);
    });
    return identity;
}

}  // namespace velquist
