#include "server/store.h"

#include <openssl/rand.h>

#include <charconv>

#include "core/text.h"
#include "server/postgres_store.h"
#include "server/service_store.h"
#include "server/store_support.h"

namespace velquist::service {

// 16 random bytes from OpenSSL become 32 uppercase hex digits, high nibble first. The result is
// empty when RAND_bytes fails.
std::string NewReportToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string token;
    for (const unsigned char byte : bytes) {
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0F]);
    }
    return token;
}

// Only a whole positive decimal passes: "42" gives 42, while "42x", "", "0", "-3" or a value past
// int64 give nullopt.
std::optional<std::int64_t> ParseReportId(const std::string& text) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
    return id;
}

// Returns nullopt only when no token could be made; id and ranklogid stay unset here.
std::optional<UsageRecord> NewLoginRecord(const std::string& address, const std::string& machine,
                                          const std::string& os) {
    UsageRecord record;
    record.kind = "login";
    record.received = LocalTimeText();
    record.address = address;
    record.machine = machine;
    record.os = os;
    record.accinfo = NewReportToken();
    if (record.accinfo.empty()) return std::nullopt;
    return record;
}

// ranklogid and accinfo are kept as the client sent them, while machine stays empty and loginId
// stays 0.
UsageRecord NewExitRecord(const std::string& address, const std::string& os,
                          const std::string& ranklogid, const std::string& accinfo) {
    UsageRecord record;
    record.kind = "exit";
    record.received = LocalTimeText();
    record.address = address;
    record.os = os;
    record.ranklogid = ranklogid;
    record.accinfo = accinfo;
    return record;
}

bool IsPostgresUrl(const std::string& database) {
    // rfind from position 0 matches only a prefix.
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> OpenStore(const std::string& dataFolder, const std::string& database,
                                 std::string& error) {
    if (database.empty()) {
        auto store = ServiceStore::Open(dataFolder, error);
        if (!store) return nullptr;
        return std::make_unique<ServiceStore>(std::move(*store));
    }
    if (!IsPostgresUrl(database)) {
        error = "--database takes a postgresql:// address";
        return nullptr;
    }
    return PostgresStore::Open(dataFolder, database, error);
}

}  // namespace velquist::service
