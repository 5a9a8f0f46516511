#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/password_vault.h"
#include "server/store.h"

namespace velquist::service {

// What a successful login tells the client about its account.
struct AccountProfile {
    std::string trueName;
    std::string companyName;
    std::string score = "0";
    std::string joinTime;  // "%Y-%m-%d %H:%M:%S", set when the account is made
    std::string levelName = "普通会员";
};

struct ServiceAccount {
    std::string name;
    std::string protocolHash;  // MD5 of the password, 32 uppercase hex digits; "" in lists
    AccountProfile profile;
};

struct FeedbackRecord {
    std::int64_t id = 0;
    std::string received;  // service's local time
    std::string address;
    std::string machine;  // the sender's machine identity, decoded
    std::string appVersion;
    std::string contact;
    std::string content;
    std::string cpu;
    std::string memory;
    std::string os;
};

struct UsageRecord {
    std::int64_t id = 0;
    std::string kind;  // "login" (start-up report) or "exit"
    std::string received;
    std::string address;
    std::string machine;  // an exit report's is its start-up report's
    std::string os;
    std::string ranklogid;
    std::string accinfo;
    std::int64_t loginId = 0;  // an exit report's start-up report; 0 when it names none
};

enum class AccountTextProblem { None, Empty, TooLong, NotText, EdgeBlanks, TooShort };

// A name is 1 to 64 characters of UTF-8 text without control characters or blanks at its ends.
AccountTextProblem CheckAccountName(const std::string& name);
// A password is 6 to 64 characters of UTF-8 text without control characters.
AccountTextProblem CheckPassword(const std::string& password);

// The service's SQLite file "service.db" and key file "service.key" in its data folder. The
// database runs in WAL mode with full synchronous commits, so whatever a request was answered
// for is on disk and a process killed in the middle of a write loses nothing it confirmed. The
// database and its side files are private to the service's user, as the key is. Any thread,
// several at once: connections stay open between operations (one per thread at a time), the
// store's own writes take turns in the process, and the time-hash claims of concurrent requests
// share one commit. Copies share their connections and turns.
class ServiceStore : public Store {
  public:
    static std::optional<ServiceStore> Open(const std::string& dataFolder, std::string& error);

    const std::string& databasePath() const { return m_databasePath; }

    // Refused when the name or password does not pass the checks above.
    Write addAccount(const std::string& name, const std::string& password,
                     AccountProfile profile) override;
    Write setPassword(const std::string& name, const std::string& password) override;
    std::optional<ServiceAccount> findAccount(const std::string& name) const override;
    std::vector<ServiceAccount> listAccounts() const override;

    // Notes that `name` used `token` in `scope` (a login's time hash; for feedback the time hash
    // with the digest of the request); Replayed when it had before. Each claim also forgets a
    // few tokens noted longer ago than the time hash life, so the table stays as large as that
    // life's traffic at little cost to any one request.
    Claim claimTimeHash(const std::string& scope, const std::string& name,
                        const std::string& token) override;
    void setTimeHashLife(std::chrono::seconds life) override { m_timeHashLife = life; }

    // Stores the feedback unless `dailyLimit` (when above 0) pieces from its address were
    // stored on this day of the local clock already; the count and the insert are one
    // transaction, so requests at the same moment cannot pass the limit together.
    Feedback addFeedback(const FeedbackRecord& record, int dailyLimit = 0) override;
    // Feedback stored from `address` on this day of the local clock.
    int feedbackToday(const std::string& address) const override;
    std::vector<FeedbackRecord> listFeedback() const override;

    // Stores a start-up report and gives it its ids (ranklogid = row id, accinfo = a random
    // token); nullopt when it could not be stored.
    std::optional<UsageRecord> addLoginReport(const std::string& address,
                                              const std::string& machine,
                                              const std::string& os) override;
    // Stores an exit report, tied to its start-up report when both ids match one.
    std::optional<UsageRecord> addExitReport(const std::string& address, const std::string& os,
                                             const std::string& ranklogid,
                                             const std::string& accinfo) override;
    std::vector<UsageRecord> listUsage() const override;

    // True when the database answers a cheap query on its tables: what a health check asks.
    bool ping() const override;

  private:
    struct Engine;
    ServiceStore(std::string databasePath, PasswordVault vault, std::shared_ptr<Engine> engine)
        : m_databasePath(std::move(databasePath)),
          m_vault(std::move(vault)),
          m_engine(std::move(engine)) {}
    std::string m_databasePath;
    PasswordVault m_vault;
    std::shared_ptr<Engine> m_engine;
    std::chrono::seconds m_timeHashLife = std::chrono::hours(48);
};

}  // namespace velquist::service
