#pragma once

#include <memory>
#include <string>

#include "server/password_vault.h"
#include "server/service_store.h"
#include "server/store.h"

namespace velquist::service {

// The store in a PostgreSQL database that any number of service processes share: what one
// process writes (an account, a used time hash, a piece of feedback counted against its
// address's limit) every other one sees at once. Passwords are sealed as in the SQLite store,
// under the key file of the data folder, so every process over one database needs the same
// service.key and the database alone logs nobody in. Connections are kept in a small pool, so
// a request reuses one of another request before it; any thread, several at once. Statements
// carry their values as parameters only.
class PostgresStore final : public Store {
  public:
    // Opens `url` ("postgresql://USER@HOST:PORT/DATABASE?…") and brings its tables to this
    // program's schema version; nullptr with `error` set when it cannot, or when the database
    // was made by a newer program.
    static std::unique_ptr<PostgresStore> Open(const std::string& dataFolder,
                                               const std::string& url, std::string& error);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    // The schema version this program makes and reads.
    static constexpr int kSchemaVersion = 4;

    Write addAccount(const std::string& name, const std::string& password,
                     AccountProfile profile) override;
    Write setPassword(const std::string& name, const std::string& password) override;
    std::optional<ServiceAccount> findAccount(const std::string& name) const override;
    std::vector<ServiceAccount> listAccounts() const override;

    Claim claimTimeHash(const std::string& scope, const std::string& name,
                        const std::string& token) override;
    void setTimeHashLife(std::chrono::seconds life) override { m_timeHashLife = life; }

    Feedback addFeedback(const FeedbackRecord& record, int dailyLimit = 0) override;
    int feedbackToday(const std::string& address) const override;
    std::vector<FeedbackRecord> listFeedback() const override;

    std::optional<UsageRecord> addLoginReport(const std::string& address,
                                              const std::string& machine,
                                              const std::string& os) override;
    std::optional<UsageRecord> addExitReport(const std::string& address, const std::string& os,
                                             const std::string& ranklogid,
                                             const std::string& accinfo) override;
    std::vector<UsageRecord> listUsage() const override;

    bool ping() const override;

    // Failed logins and allowances taken, per address, in tables of the database; times are
    // the database server's, so processes on machines whose clocks differ agree all the same.
    std::unique_ptr<LoginGate> sharedLoginThrottle(
        const LoginThrottle::Settings& settings) const override;
    std::unique_ptr<AddressAllowance> sharedAllowance(
        const std::string& kind, const AddressRateLimit::Settings& settings) const override;
    // Releases with their signatures and the packages' bytes.
    std::shared_ptr<SharedReleases> sharedReleases() const override;
    std::unique_ptr<UserAgentBook> sharedUserAgents() const override;

    // How long a handed-over user agent is kept, and how many at most.
    static constexpr std::chrono::minutes kUserAgentLife{10};
    static constexpr int kUserAgentsKept = 10000;

    class ConnectionPool;

  private:
    PostgresStore(std::shared_ptr<ConnectionPool> pool, PasswordVault vault);
    // Shared with the limits made from the store, which may outlive it.
    std::shared_ptr<ConnectionPool> m_pool;
    PasswordVault m_vault;
    std::chrono::seconds m_timeHashLife = std::chrono::hours(48);
};

}  // namespace velquist::service
