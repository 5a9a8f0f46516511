#pragma once

#include <fstream>
#include <string>

#include "services/update_signature.h"

namespace velquist::testing {

// An update signing key of the test's own: `key` signs as the download service would, and the
// public half in `publicPath` is what the program under test is told to trust (update_key).
struct TestSigningKey {
    explicit TestSigningKey(const std::string& folder, const std::string& name = "trusted.pub")
        : key(*UpdateKey::Generate()), publicPath(folder + "/" + name) {
        std::ofstream(publicPath, std::ios::binary) << key.publicPem();
    }

    UpdateSignatureNote sign(const std::string& packagePath, const std::string& version,
                             const std::string& appName) const {
        return {SignUpdatePackage(key, packagePath, version, appName), version, appName};
    }

    UpdateKey key;
    std::string publicPath;
};

}  // namespace velquist::testing
