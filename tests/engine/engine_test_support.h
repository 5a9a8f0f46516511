#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/schema.h"
#include "core/user_notifier.h"
#include "engine/scan_environment.h"
#include "records/rank_types.h"
#include "temp_folder.h"
#include "tools/search_standin/search_standin.h"

namespace velquist::testing {

// Records every wait instead of sleeping.
class RecordingSleeper {
  public:
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds d) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(d.count());
        };
    }
    std::vector<long long> waits() const {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<long long> m_waits;
};

// A stand-in search engine on 127.0.0.1 with the given world, stopped at the end of the test.
// Clients trust it through caFile(), the certificate of the stand-in's own authority; its
// server certificate covers 127.0.0.1, localhost and `certificateNames`.
class StandinFixture {
  public:
    explicit StandinFixture(const std::string& worldJson, int lifetimeSeconds = 120,
                            std::vector<std::string> certificateNames = {}) {
        standin::StandinOptions options;
        options.worldJson = worldJson;
        options.lifetimeSeconds = lifetimeSeconds;
        options.caFile = caFile();
        options.certificateNames = std::move(certificateNames);
        started = server.start(options);
        EXPECT_TRUE(started) << server.lastError();
    }
    ~StandinFixture() { server.stop(); }

    std::string caFile() const { return m_folder.file("standin-ca.pem"); }

    SearchEndpoints endpoints() const {
        SearchEndpoints e;
        e.webHost = server.host();
        e.domain = "so.com";
        return e;
    }

  private:
    TempFolder m_folder;  // first: it holds the CA file before the server starts

  public:
    standin::SearchStandin server;
    bool started = false;
};

// A data folder with a fresh database, removed at the end.
class TempDatabase {
  public:
    TempDatabase() {
        SilentNotifier quiet;
        EXPECT_TRUE(PrepareDatabase(m_folder.path(), m_folder.file("database"), path(), quiet));
    }
    std::string path() const { return m_folder.file("database/main_360.db"); }

  private:
    TempFolder m_folder;
};

// Polls `done` until it holds or `limit` has passed; true when it holds. For waiting on another
// thread's progress (a request the stand-in has received), never for a time to pass.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Work items "kw0", "kw1", ... with keyword ids 1, 2, ...
inline std::vector<std::unique_ptr<STRUCT_WORD>> Items(int count) {
    std::vector<std::unique_ptr<STRUCT_WORD>> items;
    for (int i = 0; i < count; ++i) {
        auto item = std::make_unique<STRUCT_WORD>();
        item->id = i + 1;
        item->keyword = "kw" + std::to_string(i);
        items.push_back(std::move(item));
    }
    return items;
}

// Ten displayed addresses none of which is a planted site.
inline std::string FillerPage(const std::string& tag) {
    std::string page = "[";
    for (int i = 1; i <= 10; ++i)
        page += std::string(i > 1 ? "," : "") + "\"www.filler-" + tag + "-" + std::to_string(i) +
                ".com/p\"";
    return page + "]";
}

}  // namespace velquist::testing
