// The lock that keeps two copies of the program from being logged in with one account.

#include "services/account_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "temp_folder.h"

namespace velquist {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Sets XDG_RUNTIME_DIR for one test and puts the old value back after.
class RuntimeFolderVariable {
  public:
    explicit RuntimeFolderVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
        if (value)
            ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeFolderVariable() {
        if (m_old)
            ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

  private:
    std::optional<std::string> m_old;
};

// Two copies of the program on two data folders, one desktop: only one may hold the account.
TEST(AccountLock, TheRuntimeFolderCoversCopiesWithOtherDataFolders) {
    TempFolder runtime;
    ::chmod(runtime.path().c_str(), 0700);
    TempFolder first;
    TempFolder second;
    RuntimeFolderVariable variable(runtime.path());

    const AccountLock held = AccountLock::Acquire(first.path(), "demo");
    EXPECT_EQ(held.state(), AccountLock::State::Held);
    EXPECT_EQ(AccountLock::Acquire(second.path(), "demo").state(),
              AccountLock::State::HeldElsewhere);
    EXPECT_EQ(AccountLock::Acquire(second.path(), "other").state(), AccountLock::State::Held);
    EXPECT_EQ(fs::path(AccountLock::LockFilePath(first.path(), "demo")).parent_path(),
              fs::path(runtime.path()) / "velquist");
    EXPECT_EQ(fs::status(runtime.file("velquist")).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

// Where there is no usable runtime folder, each data folder keeps its own locks.
TEST(AccountLock, WithoutAUsableRuntimeFolderTheDataFolderHoldsTheLock) {
    TempFolder plainFile;
    std::ofstream(plainFile.file("velquist")) << "a file where the folder would go";
    TempFolder openToOthers;
    fs::create_directory(openToOthers.file("velquist"));
    ::chmod(openToOthers.file("velquist").c_str(), 0777);
    const std::optional<std::string> values[] = {
        std::nullopt, "", "relative/run", "/nonexistent/velquist-run", plainFile.path(),
        openToOthers.path()};
    for (const auto& value : values) {
        SCOPED_TRACE(value.value_or("(unset)"));
        RuntimeFolderVariable variable(value);
        TempFolder first;
        TempFolder second;
        EXPECT_EQ(AccountLock::LockFolder(first.path()), first.path());
        const AccountLock held = AccountLock::Acquire(first.path(), "demo");
        EXPECT_EQ(held.state(), AccountLock::State::Held);
        EXPECT_TRUE(fs::exists(AccountLock::LockFilePath(first.path(), "demo")));
        EXPECT_EQ(AccountLock::Acquire(first.path(), "demo").state(),
                  AccountLock::State::HeldElsewhere);
        EXPECT_EQ(AccountLock::Acquire(second.path(), "demo").state(), AccountLock::State::Held);
    }
}

}  // namespace
}  // namespace velquist
