/*
 * Checks which folders the platform layer reports for temporary files, settings and logs. The
 * first test changes TMPDIR through a scope guard and calls temp_dir() while each guard is alive,
 * so the answer has to follow the environment at the time of the call. The second asks for the
 * real user folders and looks only at their last parts.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets TMPDIR for one test and puts the old value back.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ~ScopedTmpdir() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  private:
    // Empty when TMPDIR was not set at construction. That differs from a set but empty value,
    // which the destructor puts back as an empty string.
    std::optional<std::string> old_;
};

TEST(Folders, TheTemporaryFolderIsAbsoluteTmpdirOrTheUserCache) {
    std::filesystem::path cache;
    {
        ScopedTmpdir unset(nullptr);
        cache = tovrin_platform::temp_dir();
    }
    EXPECT_TRUE(cache.is_absolute()) << cache;
    {
        ScopedTmpdir set("/srv/user-tmp");
        EXPECT_EQ(tovrin_platform::temp_dir(), "/srv/user-tmp");
    }
    for (const char* ignored : {"", "relative/tmp", "./tmp", "~/tmp"}) {
        ScopedTmpdir set(ignored);
        EXPECT_EQ(tovrin_platform::temp_dir(), cache) << ignored;
    }
}

TEST(Folders, SettingsAndLogsLiveInTheUserFoldersUnderTheAppId) {
    const auto data = tovrin_platform::data_dir();
    const auto logs = tovrin_platform::log_dir();
    ASSERT_TRUE(data && logs);
    EXPECT_EQ(data->filename(), "app.tovrin.launcher");
    EXPECT_EQ(logs->filename(), "logs");
    EXPECT_EQ(logs->parent_path().filename(), "app.tovrin.launcher");
}

} // namespace
