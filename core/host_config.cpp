/*
 * Builds the request settings from defaults, then velquist.ini files, then environment variables,
 * each later source overwriting only the fields it sets. The kFields table pairs each ini key and
 * environment variable with a member pointer, so applyFile and applyEnvironment walk the same
 * list. The HTTP timeout is read apart from the table, through ParseHttpTimeout.
 */
#include "core/host_config.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>

#include "core/text.h"

namespace velquist {

namespace {

struct Field {
    const char* key;
    const char* env;
    // The HostConfig string this key fills, assigned through this->*member.
    std::string HostConfig::*member;
    // A file: in velquist.ini a relative one is found from the ini file's folder, wherever the
    // program starts.
    bool isFile = false;
};

const Field kFields[] = {
    {"search_host", "VELQUIST_SEARCH_HOST", &HostConfig::searchHost},
    {"search_domain", "VELQUIST_SEARCH_DOMAIN", &HostConfig::searchDomain},
    {"account_host", "VELQUIST_ACCOUNT_HOST", &HostConfig::accountHost},
    {"statistics_host", "VELQUIST_STATISTICS_HOST", &HostConfig::statisticsHost},
    {"report_host", "VELQUIST_REPORT_HOST", &HostConfig::reportHost},
    {"ua_host", "VELQUIST_UA_HOST", &HostConfig::uaHost},
    {"download_host", "VELQUIST_DOWNLOAD_HOST", &HostConfig::downloadHost},
    {"ca_file", "VELQUIST_CA_FILE", &HostConfig::caFile, true},
    {"update_key", "VELQUIST_UPDATE_KEY", &HostConfig::updateKey, true},
};

// A value that is not a usable number of seconds changes nothing.
void SetTimeout(HostConfig& config, const std::string& text) {
    if (const auto seconds = ParseHttpTimeout(TrimWhitespace(text)))
        config.httpTimeoutSeconds = *seconds;
}

}  // namespace

void HostConfig::applyFile(const std::string& iniPath) {
    std::ifstream in(iniPath);
    if (!in) return;
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(in, tree);
    } catch (const boost::property_tree::ptree_error&) {
        return;  // a broken file changes nothing
    }
    const auto hosts = tree.get_child_optional("hosts");
    if (!hosts) return;
    const auto slash = iniPath.rfind('/');
    // The folder keeps its trailing slash: for "/opt/v/velquist.ini" a ca_file of "certs/ca.pem"
    // becomes "/opt/v/certs/ca.pem". A path without any slash leaves relative names as given.
    const std::string iniFolder = slash == std::string::npos ? "" : iniPath.substr(0, slash + 1);
    for (const auto& field : kFields) {
        const auto value = hosts->get_optional<std::string>(field.key);
        if (!value) continue;
        std::string text = TrimWhitespace(*value);
        // A blank value keeps what the field had, so an empty key cannot erase a default.
        if (text.empty()) continue;
        if (field.isFile && text.front() != '/') text = iniFolder + text;
        this->*field.member = std::move(text);
    }
    if (auto timeout = hosts->get_optional<std::string>("http_timeout"))
        SetTimeout(*this, *timeout);
}

void HostConfig::applyEnvironment() {
    for (const auto& field : kFields) {
        const char* value = std::getenv(field.env);
        // Unset or empty variables change nothing; the values are taken untrimmed, and a relative
        // file is not joined to any folder.
        if (value && *value) this->*field.member = value;
    }
    if (const char* timeout = std::getenv("VELQUIST_HTTP_TIMEOUT")) SetTimeout(*this, timeout);
}

HostConfig HostConfig::Load(const std::string& programFolder, const std::string& dataFolder) {
    HostConfig config;
    config.applyFile(programFolder + "/velquist.ini");
    // The same folder twice would apply one file twice, so the second read is skipped.
    if (dataFolder != programFolder) config.applyFile(dataFolder + "/velquist.ini");
    config.applyEnvironment();
    return config;
}

std::optional<int> ParseHttpTimeout(std::string_view text) {
    constexpr int kMaxSeconds = 3600;
    // At most four digits, checked before the sum, keeps the value far from int overflow. Leading
    // zeros pass, so "0090" gives 90, while "0" and "3601" fail the range.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || seconds > kMaxSeconds) return std::nullopt;
    return seconds;
}

std::string ServiceBaseUrl(const std::string& host) {
    std::string base = host.find("://") != std::string::npos ? host : "http://" + host;
    // Paths are appended with their own "/".
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace velquist
