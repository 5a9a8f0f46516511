#pragma once

// The ground of the benches that time query runs: a fresh data folder with its database, and the
// search stand-in with an empty world (no site ranks, so a run reads every page it may), trusted
// through the certificate of its own authority.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/user_notifier.h"
#include "tools/search_standin/search_standin.h"

namespace velquist::bench {

struct RunBenchGround {
    std::filesystem::path folder;
    std::string db;
    std::string caFile;
    standin::SearchStandin server;

    ~RunBenchGround() {
        server.stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// `name` names the folder under the temporary one; the stand-in stops by itself after
// `lifetimeSeconds` and answers under `certificateNames` besides its own. nullptr, with the
// reason on stderr, when the database or the stand-in cannot be made.
inline std::unique_ptr<RunBenchGround> MakeRunBenchGround(
    const std::string& name, int lifetimeSeconds, std::vector<std::string> certificateNames = {}) {
    auto ground = std::make_unique<RunBenchGround>();
    ground->folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(ground->folder);
    SilentNotifier quiet;
    ground->db = (ground->folder / "database" / "main_360.db").string();
    if (!PrepareDatabase(ground->folder.string(), (ground->folder / "database").string(),
                         ground->db, quiet)) {
        std::fprintf(stderr, "database: cannot be made in %s\n", ground->folder.c_str());
        return nullptr;
    }
    standin::StandinOptions options;
    options.worldJson = R"({"planted_sites": [], "keywords": {}})";
    options.lifetimeSeconds = lifetimeSeconds;
    options.caFile = (ground->folder / "standin-ca.pem").string();
    options.certificateNames = std::move(certificateNames);
    if (!ground->server.start(options)) {
        std::fprintf(stderr, "stand-in: %s\n", ground->server.lastError().c_str());
        return nullptr;
    }
    ground->caFile = options.caFile;
    return ground;
}

}  // namespace velquist::bench
