#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/address_rate_limit.h"
#include "server/login_throttle.h"
#include "server/update_releases.h"

namespace velquist::service {

struct AccountProfile;

// User agents and request headers a browser handed over under a guid, for a client to fetch
// within `life` of it. Any thread.
class UserAgentBook {
  public:
    struct Entry {
        std::string userAgent;
        std::string headers;
    };
    virtual ~UserAgentBook() = default;
    // Replaces what `guid` held; false when it could not be kept.
    virtual bool put(const std::string& guid, const Entry& entry) = 0;
    // nullopt when `guid` holds nothing, or nothing newer than `life`.
    virtual std::optional<Entry> find(const std::string& guid) const = 0;
};
struct ServiceAccount;
struct FeedbackRecord;
struct UsageRecord;

// What the service keeps of its users: accounts, used time hashes, feedback and usage reports.
// Two stores keep it: an SQLite file in the data folder (ServiceStore, the default) and a
// PostgreSQL database that several service processes share (PostgresStore). Any thread, several
// at once. Failures are answers (Failed, nullopt, empty lists), never exceptions.
class Store {
  public:
    virtual ~Store() = default;

    enum class Write { Done, Exists, Missing, Refused, Failed };
    enum class Claim { Fresh, Replayed, Failed };
    enum class Feedback { Stored, OverLimit, Failed };

    // Refused when the name or password does not pass CheckAccountName and CheckPassword.
    virtual Write addAccount(const std::string& name, const std::string& password,
                             AccountProfile profile) = 0;
    virtual Write setPassword(const std::string& name, const std::string& password) = 0;
    virtual std::optional<ServiceAccount> findAccount(const std::string& name) const = 0;
    // In the order they were made.
    virtual std::vector<ServiceAccount> listAccounts() const = 0;

    // Notes that `name` used `token` in `scope` (a login's time hash; for feedback the time hash
    // with the digest of the request); Replayed when it had before, through any process sharing
    // the store. Each claim also forgets a few tokens noted longer ago than the time hash life.
    virtual Claim claimTimeHash(const std::string& scope, const std::string& name,
                                const std::string& token) = 0;
    virtual void setTimeHashLife(std::chrono::seconds life) = 0;

    // Stores the feedback unless `dailyLimit` (when above 0) pieces from its address were
    // stored on this day of the local clock already; requests at the same moment, through any
    // process sharing the store, cannot pass the limit together.
    virtual Feedback addFeedback(const FeedbackRecord& record, int dailyLimit = 0) = 0;
    // Feedback stored from `address` on this day of the local clock.
    virtual int feedbackToday(const std::string& address) const = 0;
    virtual std::vector<FeedbackRecord> listFeedback() const = 0;

    // Stores a start-up report and gives it its ids (ranklogid = row id, accinfo = a random
    // token); nullopt when it could not be stored.
    virtual std::optional<UsageRecord> addLoginReport(const std::string& address,
                                                      const std::string& machine,
                                                      const std::string& os) = 0;
    // Stores an exit report, tied to its start-up report when both ids match one.
    virtual std::optional<UsageRecord> addExitReport(const std::string& address,
                                                     const std::string& os,
                                                     const std::string& ranklogid,
                                                     const std::string& accinfo) = 0;
    virtual std::vector<UsageRecord> listUsage() const = 0;

    // True when the store answers a trivial query.
    virtual bool ping() const = 0;

    // Per-address limits counted in the store itself, so that every process sharing it gives
    // the same answers; nullptr when the store is one process's own, which then counts them in
    // memory. `kind` names what the allowance counts ("registration").
    virtual std::unique_ptr<LoginGate> sharedLoginThrottle(
        const LoginThrottle::Settings& /*settings*/) const {
        return nullptr;
    }
    virtual std::unique_ptr<AddressAllowance> sharedAllowance(
        const std::string& /*kind*/, const AddressRateLimit::Settings& /*settings*/) const {
        return nullptr;
    }
    // The user agents browsers handed over for the clients to fetch, kept in the store so that
    // a fetch through any process finds them; nullptr when the process keeps them in memory.
    virtual std::unique_ptr<UserAgentBook> sharedUserAgents() const { return nullptr; }
    // The published releases kept in the store, likewise; nullptr when they are kept in the
    // data folder (ReleaseStore's own table in service.db).
    virtual std::shared_ptr<SharedReleases> sharedReleases() const { return nullptr; }

  protected:
    Store() = default;
    Store(const Store&) = default;
    Store(Store&&) = default;
    Store& operator=(const Store&) = default;
    Store& operator=(Store&&) = default;
};

// True when `database` names a PostgreSQL database ("postgresql://…" or "postgres://…").
bool IsPostgresUrl(const std::string& database);

// The store of the service whose key file (and SQLite file, when `database` is empty) is in
// `dataFolder`: the SQLite store when `database` is empty, else the PostgreSQL database it
// names. nullptr with `error` set when it cannot be opened.
std::unique_ptr<Store> OpenStore(const std::string& dataFolder, const std::string& database,
                                 std::string& error);

}  // namespace velquist::service
