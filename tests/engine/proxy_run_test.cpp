// Query runs through the data folder's proxies: the search host's name is one only the loopback
// proxy can reach, so a page that arrives came through a proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "closed_port.h"
#include "engine/proxy_rotation.h"
#include "engine/query_start.h"
#include "engine_test_support.h"
#include "keyword_rows.h"
#include "net/proxy_list.h"
#include "tools/connect_proxy/connect_proxy.h"

namespace velquist {
namespace {

using testing::ClosedPort;
using testing::InsertKeywords;
using testing::Items;
using testing::StandinFixture;
using testing::TempDatabase;
using testing::TempFolder;

constexpr const char* kHiddenHost = "search.velquist.test";

class Collector final : public QueryRunEvents {
  public:
    void keywordFinished(std::unique_ptr<STRUCT_WORD> item) override {
        std::lock_guard lock(m_mutex);
        items[item->keyword] = std::move(item);
    }
    void runEnded() override {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }
    bool waitForEnd() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(90), [this] { return m_ended; });
    }
    std::map<std::string, std::unique_ptr<STRUCT_WORD>> items;  // read after the end

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
};

class ProxyRun : public ::testing::Test {
  protected:
    // A run of `keywords` natural keywords against the hidden host on `standinPort`, through the
    // proxies listed (written to the data folder first).
    std::shared_ptr<Collector> run(int standinPort, int keywords,
                                   const std::vector<std::string>& proxies,
                                   QueryStartRefusal* refusal = nullptr) {
        EXPECT_TRUE(WriteProxyList(ProxyListPath(folder.path()), proxies));
        InsertKeywords(db.path(), keywords, false);
        QueryRunRequest r;
        r.kind = RankKind::Natural;
        r.databasePath = db.path();
        r.dataFolder = folder.path();
        r.hosts.searchHost = std::string(kHiddenHost) + ":" + std::to_string(standinPort);
        r.hosts.searchDomain = "so.com";
        r.hosts.httpTimeoutSeconds = httpTimeoutSeconds;
        r.hosts.caFile = trusted();
        r.sites = {{"www.mine.com", 1}};
        r.items = Items(keywords);
        r.workerCap = workerCap;
        r.prepare = [this](QueryPage& page) {
            page.scan.sleep = [](std::chrono::milliseconds) {};
            Process().pageCount = 1;
            if (prepare) prepare(page);
        };
        auto events = std::make_shared<Collector>();
        const QueryStart start = StartQueryRun(std::move(r), events);
        if (refusal) *refusal = start.refusal;
        if (!start) return nullptr;
        EXPECT_TRUE(events->waitForEnd()) << "the run did not end";
        return events;
    }
    void TearDown() override {
        EXPECT_TRUE(JoinWorkers(std::chrono::seconds(30)));
        Process().pageCount = 5;
    }

    // A stand-in whose certificate also covers the hidden host, trusted by the runs of this test
    // unless told otherwise.
    StandinFixture& standinFor(const std::string& world, bool trustedByTheRun = true) {
        m_standins.push_back(
            std::make_unique<StandinFixture>(world, 120, std::vector<std::string>{kHiddenHost}));
        if (trustedByTheRun) {
            std::ifstream authority(m_standins.back()->caFile());
            std::ofstream(trusted(), std::ios::app) << authority.rdbuf();
        }
        return *m_standins.back();
    }
    std::string trusted() const { return folder.file("trusted-ca.pem"); }

    int httpTimeoutSeconds = 10;
    std::optional<int> workerCap;
    std::function<void(QueryPage&)> prepare;  // after the fixture's own: no pauses, one page

    TempDatabase db;
    TempFolder folder;

  private:
    std::vector<std::unique_ptr<StandinFixture>> m_standins;
};

std::string RankedWorld(int keywords) {
    std::string json = R"({"planted_sites": [], "keywords": {)";
    for (int i = 0; i < keywords; ++i)
        json += std::string(i ? "," : "") + "\"kw" + std::to_string(i) +
                R"(": {"pages": [["x.cn", "www.mine.com/a"]]})";
    return json + "}}";
}

TEST_F(ProxyRun, DeadAndRefusingProxiesAreRestedAndEveryRequestGoesThroughTheWorkingOne) {
    constexpr int kKeywords = 6;
    StandinFixture& standin = standinFor(RankedWorld(kKeywords));
    standin::ConnectProxy working;
    standin::ConnectProxy refusing;
    ASSERT_TRUE(working.start({{{kHiddenHost, standin.server.port()}}}));
    standin::ConnectProxyOptions refuse;
    refuse.refuseTunnels = true;
    ASSERT_TRUE(refusing.start(refuse));
    const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());

    const auto events =
        run(standin.server.port(), kKeywords, {dead, refusing.url(), working.url()});
    ASSERT_TRUE(events);
    ASSERT_EQ(events->items.size(), static_cast<std::size_t>(kKeywords));
    for (const auto& [keyword, item] : events->items) {
        EXPECT_FALSE(item->checkFailed()) << keyword;
        EXPECT_EQ(item->sites.at(0).resultText(), "第2名，第1页") << keyword;
    }
    // Each bad proxy was tried (by the workers starting together at most), then rested for the
    // rest of the run.
    EXPECT_GE(refusing.connectRequests(), 1);
    EXPECT_LE(refusing.connectRequests(), QueryPage::kMaxWorkers);
    EXPECT_EQ(refusing.tunnelsOpened(), 0);
    // Every page the engine served went through the working proxy's tunnels.
    EXPECT_EQ(working.tunnelsOpened(), standin.server.requestCountForPath("/s"));
    EXPECT_EQ(standin.server.requestCountForPath("/s"), kKeywords);
}

TEST_F(ProxyRun, AKeywordThatMeetsTheVerificationPageIsRecoveredThroughAnotherProxy) {
    StandinFixture& throttled = standinFor(R"({"planted_sites": [], "keywords": {
        "kw0": {"pages": [["www.mine.com/a"]], "verify": true}}})");
    StandinFixture& open = standinFor(RankedWorld(1));
    standin::ConnectProxy toThrottled;
    standin::ConnectProxy toOpen;
    ASSERT_TRUE(toThrottled.start({{{kHiddenHost, throttled.server.port()}}}));
    ASSERT_TRUE(toOpen.start({{{kHiddenHost, open.server.port()}}}));

    const auto events = run(open.server.port(), 1, {toThrottled.url(), toOpen.url()});
    ASSERT_TRUE(events);
    const STRUCT_WORD& item = *events->items.at("kw0");
    EXPECT_FALSE(item.checkFailed());
    EXPECT_EQ(item.sites.at(0).resultText(), "第2名，第1页");
    EXPECT_EQ(throttled.server.verificationCount(), 1);
    EXPECT_EQ(toOpen.tunnelsOpened(), 1);
}

TEST_F(ProxyRun, WhenEveryProxyRestsTheCheckFailsWithThatReasonAndNeverGoesDirect) {
    StandinFixture& standin = standinFor(RankedWorld(2));
    standin::ConnectProxy throttledOnly;
    StandinFixture& throttled = standinFor(R"({"planted_sites": [], "keywords": {
        "kw0": {"pages": [["www.mine.com/a"]], "verify": true},
        "kw1": {"pages": [["www.mine.com/a"]], "verify": true}}})");
    ASSERT_TRUE(throttledOnly.start({{{kHiddenHost, throttled.server.port()}}}));
    const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());

    const auto events = run(standin.server.port(), 2, {dead, throttledOnly.url()});
    ASSERT_TRUE(events);
    for (const auto& [keyword, item] : events->items) {
        EXPECT_TRUE(item->checkFailed()) << keyword;
        EXPECT_EQ(item->sites.at(0).resultText(), "查询失败") << keyword;
        EXPECT_EQ(item->failure, CheckFailure::NoProxyLeft) << keyword;
    }
    // The verification page was met (by each of the two workers at most); after that the proxy
    // rested and nothing else was tried, least of all the engine directly.
    EXPECT_GE(throttled.server.verificationCount(), 1);
    EXPECT_LE(throttled.server.verificationCount(), 2);
    EXPECT_EQ(standin.server.requestCount(), 0);
}

// A proxy that accepts the tunnel and then says nothing holds a keyword no longer than the
// proxy stall limit, not the whole time limit; it rests like a refusing proxy, and the keyword
// goes on through the next.
TEST_F(ProxyRun, AStallingProxyIsPassedOverForTheNext) {
    StandinFixture& standin = standinFor(RankedWorld(3));
    standin::ConnectProxyOptions stall;
    stall.stallTunnels = true;
    standin::ConnectProxy stalling;
    standin::ConnectProxy working;
    ASSERT_TRUE(stalling.start(stall));
    ASSERT_TRUE(working.start({{{kHiddenHost, standin.server.port()}}}));

    // The program's default limit: a stall held that long would outlast the run's wait.
    httpTimeoutSeconds = 120;
    const auto events = run(standin.server.port(), 3, {stalling.url(), working.url()});
    ASSERT_TRUE(events);
    for (const auto& [keyword, item] : events->items)
        EXPECT_EQ(item->sites.at(0).resultText(), "第2名，第1页") << keyword;
    EXPECT_GE(stalling.connectRequests(), 1);
    EXPECT_EQ(working.tunnelsOpened(), 3);
    stalling.stop();
}

// A proxy that answers the tunnel itself, with a server the run does not trust: it could read
// the keyword and write any rank. Its answer is never believed; the keyword goes on through the
// next proxy, and with no honest one left it fails for its certificate, never as "无".
TEST_F(ProxyRun, AProxyAnsweringWithAnUntrustedCertificateIsNeverBelieved) {
    const std::string planted = R"({"planted_sites": [], "keywords": {
        "kw0": {"pages": [["x.cn", "www.mine.com/a"]]},
        "kw1": {"pages": [["x.cn", "www.mine.com/a"]]}}})";
    StandinFixture& honest = standinFor(planted);
    StandinFixture& impostor = standinFor(planted, false);
    standin::ConnectProxy toImpostor;
    standin::ConnectProxy toHonest;
    ASSERT_TRUE(toImpostor.start({{{kHiddenHost, impostor.server.port()}}}));
    ASSERT_TRUE(toHonest.start({{{kHiddenHost, honest.server.port()}}}));

    struct Case {
        const char* name;
        std::vector<std::string> proxies;
        bool ranked;
    };
    for (const Case& c : {Case{"then an honest one", {toImpostor.url(), toHonest.url()}, true},
                          Case{"alone", {toImpostor.url()}, false}}) {
        SCOPED_TRACE(c.name);
        const auto events = run(honest.server.port(), 2, c.proxies);
        ASSERT_TRUE(events);
        for (const auto& [keyword, item] : events->items) {
            if (c.ranked) {
                EXPECT_EQ(item->sites.at(0).resultText(), "第2名，第1页") << keyword;
            } else {
                EXPECT_EQ(item->sites.at(0).resultText(), "查询失败") << keyword;
                EXPECT_EQ(item->failure, CheckFailure::Certificate) << keyword;
                EXPECT_NE(item->failureDetail.find("certificate"), std::string::npos)
                    << item->failureDetail;
            }
        }
        ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
        // Each run starts with fresh keywords.
        DbConnection connection(db.path());
        connection.execute("DELETE FROM seokeyword");
    }
    // The impostor's server saw no request: the TLS handshake ended before any was sent.
    EXPECT_EQ(impostor.server.requestCount(), 0);
    EXPECT_GE(toImpostor.tunnelsOpened(), 1);
}

TEST_F(ProxyRun, ADamagedListRefusesTheStartInsteadOfGoingDirect) {
    StandinFixture& standin = standinFor(RankedWorld(1));
    std::ofstream(ProxyListPath(folder.path())) << "http://127.0.0.1:8080\nftp://bad\n";
    InsertKeywords(db.path(), 1, false);
    QueryRunRequest r;
    r.kind = RankKind::Natural;
    r.databasePath = db.path();
    r.dataFolder = folder.path();
    r.hosts.searchHost = standin.server.host();
    r.sites = {{"www.mine.com", 1}};
    r.items = Items(1);
    const QueryStart start = StartQueryRun(std::move(r), std::make_shared<Collector>());
    EXPECT_FALSE(start);
    EXPECT_EQ(start.refusal, QueryStartRefusal::ProxyList);
    EXPECT_NE(start.detail.find("第 2 行"), std::string::npos) << start.detail;
    EXPECT_EQ(standin.server.requestCount(), 0);
}

// Each proxy's CONNECT requests grouped by the worker that sent them (its client's User-Agent,
// which libcurl repeats in the CONNECT request), tunnels that were opened only.
using WorkerTunnels = std::map<std::string, std::vector<standin::TunnelRecord>>;

WorkerTunnels OpenedByWorker(const std::vector<standin::TunnelRecord>& log) {
    WorkerTunnels byWorker;
    for (const auto& record : log)
        if (record.opened) byWorker[record.userAgent].push_back(record);
    for (auto& [worker, tunnels] : byWorker)
        std::sort(tunnels.begin(), tunnels.end(),
                  [](const auto& a, const auto& b) { return a.asked < b.asked; });
    return byWorker;
}

// The most workers whose spans at one proxy (first request asked to last one closed) overlap.
int MostWorkersAtOnce(const WorkerTunnels& byWorker) {
    std::vector<std::pair<standin::TunnelRecord::Clock::time_point, int>> edges;
    for (const auto& [worker, tunnels] : byWorker) {
        edges.push_back({tunnels.front().asked, +1});
        edges.push_back({tunnels.back().closed, -1});
    }
    // An end and a start at the same instant do not overlap.
    std::sort(edges.begin(), edges.end());
    int now = 0;
    int most = 0;
    for (const auto& edge : edges) most = std::max(most, now += edge.second);
    return most;
}

// A run through three proxies whose middle one is down for its first two seconds: it is tried,
// refused and rested, and its workers wait or sit down at the others. The pauses are a tenth of
// the real ones (the run's sleeper divides them); each proxy's own log of the CONNECT requests
// it read shows the pacing. Request starts as the proxy saw them are compared, since a worker's
// next request starts no sooner than its pause after the end of the last one, which the proxy
// saw start.
TEST_F(ProxyRun, EachProxyCarriesAtMostFiveWorkersPacedAsADirectRunAndNoneWhileItRests) {
    using namespace std::chrono_literals;
    static constexpr int kScale = 10;
    static constexpr auto kKeywordPause = 4000ms / kScale;
    static constexpr auto kPagePause = 200ms / kScale;
    static constexpr auto kRest = 1000ms;
    struct Case {
        const char* name;
        std::optional<int> cap;
        int keywords;
        int workers;
        // The resting proxy's workers have nowhere else to go, and come back to it.
        bool restedProxyUsedAgain;
    };
    for (const Case& c : {Case{"five per proxy", std::nullopt, 80, 15, true},
                          Case{"capped", 7, 20, 7, false}}) {
        SCOPED_TRACE(c.name);
        StandinFixture& standin = standinFor(R"({"planted_sites": [], "keywords": {}})");
        std::vector<std::unique_ptr<standin::ConnectProxy>> proxies;
        std::vector<std::string> urls;
        for (int i = 0; i < 3; ++i) {
            standin::ConnectProxyOptions options;
            options.routes = {{kHiddenHost, standin.server.port()}};
            if (i == 1) options.refuseTunnelsFor = 2 * kRest;
            proxies.push_back(std::make_unique<standin::ConnectProxy>());
            ASSERT_TRUE(proxies.back()->start(options));
            urls.push_back(proxies.back()->url());
        }
        auto tags = std::make_shared<std::atomic<int>>(0);
        workerCap = c.cap;
        prepare = [tags](QueryPage& page) {
            page.scan.sleep = [](std::chrono::milliseconds wait) {
                std::this_thread::sleep_for(wait / kScale);
            };
            Process().pageCount = 2;
            page.proxies->setRests({kRest, kRest});
            page.adjustWorkerClient = [tags](CHttpClient& client) {
                client.userAgent = "worker " + std::to_string((*tags)++);
            };
        };

        const auto events = run(standin.server.port(), c.keywords, urls);
        ASSERT_TRUE(events);
        ASSERT_EQ(events->items.size(), static_cast<std::size_t>(c.keywords));
        for (const auto& [keyword, item] : events->items) {
            EXPECT_FALSE(item->checkFailed()) << keyword;
            EXPECT_EQ(item->pagesRead, 2) << keyword;
        }
        EXPECT_EQ(tags->load(), c.workers);

        std::set<std::string> workers;
        for (std::size_t p = 0; p < proxies.size(); ++p) {
            SCOPED_TRACE("proxy " + std::to_string(p));
            const auto log = proxies[p]->log();
            const WorkerTunnels byWorker = OpenedByWorker(log);
            EXPECT_LE(MostWorkersAtOnce(byWorker), QueryPage::kMaxWorkers);
            for (const auto& [worker, tunnels] : byWorker) {
                SCOPED_TRACE(worker);
                workers.insert(worker);
                // Two pages a keyword, both through the proxy the worker sits at.
                ASSERT_EQ(tunnels.size() % 2, 0u);
                for (std::size_t i = 1; i < tunnels.size(); ++i) {
                    const auto gap = tunnels[i].asked - tunnels[i - 1].asked;
                    EXPECT_GE(gap, i % 2 ? kPagePause : kKeywordPause) << "request " << i;
                }
            }
            if (p != 1) continue;
            // No request came while it rested: an opened tunnel is a rest or more after the
            // last refusal before it.
            int refused = 0;
            int openedAfterRest = 0;
            std::optional<standin::TunnelRecord::Clock::time_point> lastRefusal;
            for (const auto& record : log) {
                if (!record.opened) {
                    ++refused;
                    lastRefusal = std::max(lastRefusal.value_or(record.asked), record.asked);
                    continue;
                }
                ASSERT_TRUE(lastRefusal) << "opened before the first refusal";
                EXPECT_GE(record.asked - *lastRefusal, kRest);
                ++openedAfterRest;
            }
            EXPECT_GE(refused, 1);
            EXPECT_EQ(openedAfterRest > 0, c.restedProxyUsedAgain) << openedAfterRest;
        }
        EXPECT_EQ(workers.size(), static_cast<std::size_t>(c.workers));

        ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
        DbConnection connection(db.path());
        connection.execute("DELETE FROM seokeyword");
    }
}

TEST(ProxySeats, FiveAtMostPerWorkingProxyTheLeastSeatedFirstAndAWaitOnlyWhileOneWorks) {
    using namespace std::chrono_literals;
    ProxyRotation rotation({"a", "b"}, {10s, 60s});
    const auto t0 = ProxyRotation::Clock::time_point{} + 1h;
    for (int seat = 0; seat < 2 * ProxyRotation::kSeatsPerProxy; ++seat)
        EXPECT_EQ(rotation.takeSeat(t0), static_cast<std::size_t>(seat % 2)) << seat;
    EXPECT_EQ(rotation.takeSeat(t0), std::nullopt);
    rotation.leaveSeat(1);
    rotation.restAfterFailure(1, t0);
    // b's seat is free but b rests; a is full.
    EXPECT_EQ(rotation.takeSeat(t0), std::nullopt);
    rotation.leaveSeat(0);
    EXPECT_EQ(rotation.takeSeat(t0), 0u);
    // Back from its rest, b has the free seat.
    EXPECT_EQ(rotation.takeSeat(t0 + 11s), 1u);
    EXPECT_EQ(rotation.takeSeat(t0 + 11s), std::nullopt);

    // Waiting: for a seat someone leaves, not at all when every proxy rests or the run stopped.
    ProxyRotation live({"a", "b"}, {60s, 60s});
    for (int seat = 0; seat < 2 * ProxyRotation::kSeatsPerProxy; ++seat) live.takeSeat();
    std::size_t index = 99;
    EXPECT_EQ(live.waitForSeat(index, [] { return false; }), ProxyRotation::SeatWait::Stopped);
    std::thread leaver([&live] { live.leaveSeat(1); });
    EXPECT_EQ(live.waitForSeat(index, [] { return true; }), ProxyRotation::SeatWait::Seated);
    leaver.join();
    EXPECT_EQ(index, 1u);
    live.restAfterFailure(0);
    live.restAfterVerification(1);
    live.leaveSeat(0);
    EXPECT_EQ(live.waitForSeat(index, [] { return true; }), ProxyRotation::SeatWait::AllResting);
    {
        ProxySeat seat(live);
        EXPECT_EQ(seat.take([] { return true; }), ProxyRotation::SeatWait::AllResting);
        EXPECT_FALSE(seat.held());
    }
}

TEST(ProxyRotationTurns, PicksInTurnSkipsRestingOnesAndGivesUpWhenAllRest) {
    using namespace std::chrono_literals;
    ProxyRotation rotation({"a", "b", "c"}, {10s, 60s});
    const auto t0 = ProxyRotation::Clock::time_point{} + 1h;
    EXPECT_EQ(rotation.pick(t0), 0u);
    EXPECT_EQ(rotation.pick(t0), 1u);
    rotation.restAfterFailure(2, t0);
    EXPECT_EQ(rotation.pick(t0), 0u);  // c rests: skipped
    rotation.restAfterVerification(0, t0);
    rotation.restAfterFailure(1, t0);
    EXPECT_EQ(rotation.pick(t0 + 5s), std::nullopt);
    // A failure rest ends before a verification rest.
    EXPECT_EQ(rotation.pick(t0 + 11s), 1u);
    EXPECT_EQ(rotation.pick(t0 + 11s), 2u);
    EXPECT_EQ(rotation.pick(t0 + 11s), 1u);
    EXPECT_EQ(rotation.pick(t0 + 61s), 2u);
    EXPECT_EQ(rotation.pick(t0 + 61s), 0u);
    // A shorter rest never cuts a longer one short.
    rotation.restAfterVerification(1, t0 + 61s);
    rotation.restAfterFailure(1, t0 + 61s);
    EXPECT_EQ(rotation.pick(t0 + 100s), 2u);
    EXPECT_EQ(rotation.pick(t0 + 100s), 0u);
    EXPECT_EQ(rotation.pick(t0 + 100s), 2u);
}

}  // namespace
}  // namespace velquist
