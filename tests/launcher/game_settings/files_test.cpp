/*
 * Checks how a game settings file is read, recognised and replaced, using real files in a
 * temporary folder. A read checks the size, then loads the bytes, then checks the encoding and the
 * markers, and returns the text unchanged. A write creates missing folders, copies the present
 * file to a backup, and only then puts the new content in place. File system wrappers count calls,
 * watch flushing or make one chosen operation fail, which makes that order visible.
 */
#include "launcher/game_settings/files.hpp"
#include "launcher/game_settings/transfer.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watching_fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

namespace gs = tovrin_launcher::game_settings;
namespace stdfs = std::filesystem;
using tovrin_core::fs::real_fs;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::write_file;

const std::string kValid = "<?xml version=\"1.0\"?>\n<Settings>\n<Graphics a=\"1\"/>\n</Settings>\n";

// Gives an empty string for success, so one comparison serves both accepted and refused files.
std::string error_of(const gs::IoResult<std::string>& read) {
    return read ? "" : read.error().display();
}

// White space at the start is skipped by the Unicode definition. After it the text must begin with
// `<?xml` in lower case and contain `<Settings>` exactly. This is a text search and not XML
// parsing, which is why a marker inside a comment counts and a tag with attributes does not.
TEST(GameSettingsFile, ValidityRules) {
    const std::string not_settings(gs::kNotSettings);
    // The last row breaks two rules, bad encoding and no markers, and expects the encoding error,
    // so UTF-8 is checked first.
    const struct {
        const char* what;
        std::string bytes;
        std::string error; // empty: accepted
    } cases[] = {
        {"a plain settings file", kValid, ""},
        {"blank lines and tabs first", "\n\r\n\t  " + kValid, ""},
        {"a no-break space first", "\xC2\xA0" + kValid, ""},
        {"an ideographic space and a line separator first", "\xE3\x80\x80\xE2\x80\xA8" + kValid, ""},
        {"a byte-order mark first", "\xEF\xBB\xBF" + kValid, not_settings},
        {"a zero-width space first (no white space)", "\xE2\x80\x8B" + kValid, not_settings},
        {"the declaration in capitals", "<?XML version=\"1.0\"?><Settings></Settings>", not_settings},
        {"no declaration", "<Settings></Settings>", not_settings},
        {"only a Settings tag with attributes", "<?xml version=\"1.0\"?><Settings v=\"2\"></Settings>",
         not_settings},
        {"Settings in lower case", "<?xml version=\"1.0\"?><settings></settings>", not_settings},
        {"the marker inside a comment", "<?xml version=\"1.0\"?><!-- <Settings> --><Other/>", ""},
        {"the declaration alone", "<?xml", not_settings},
        {"cut inside the declaration", "  <?xm", not_settings},
        {"empty", "", not_settings},
        {"only white space", " \n\t", not_settings},
        {"a stray byte", "<?xml?><Settings>\xFF</Settings>", std::string(gs::kNotUtf8)},
        {"an encoded surrogate", "<?xml?><Settings>\xED\xA0\x80</Settings>", std::string(gs::kNotUtf8)},
        {"bad UTF-8 and no markers", "\xC0\xAF", std::string(gs::kNotUtf8)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "settings.xml";
        write_file(path, c.bytes);
        const auto read = gs::read_game_settings(real_fs(), path);
        EXPECT_EQ(error_of(read), c.error) << c.what;
        if (read) {
            EXPECT_EQ(*read, c.bytes) << c.what << ": the text comes back whole";
        }
    }
}

TEST(GameSettingsFile, SizeIsCheckedBeforeReading) {
    TempDir dir;
    const auto path = dir / "settings.xml";
    std::string exact = kValid;
    // Pads with spaces after the closing tag, which keeps the file valid while bringing it to
    // exactly the largest size allowed. The limit itself is accepted, and one more byte is
    // refused.
    exact.resize(gs::kMaxSettingsBytes, ' ');
    write_file(path, exact);
    // No failure is set up; the wrapper is used for its count of read calls.
    FaultyFs fs;
    const auto read = gs::read_game_settings(fs, path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->size(), gs::kMaxSettingsBytes);

    write_file(path, exact + " ");
    // Taken after the successful read, so any increase could only come from the oversized file.
    const int reads = fs.calls(FaultyFs::Op::Read);
    EXPECT_EQ(error_of(gs::read_game_settings(fs, path)), gs::kTooLarge);
    EXPECT_EQ(fs.calls(FaultyFs::Op::Read), reads) << "a file that is too large is never read";
}

TEST(GameSettingsFile, SystemErrorsComeBackUnchanged) {
    TempDir dir;
    // The texts carry Linux error numbers: 2 for a missing file, 21 for a directory, and 5 for the
    // EIO set up below. Reading adds no path to them, whereas a failed final write does.
    EXPECT_EQ(error_of(gs::read_game_settings(real_fs(), dir / "missing.xml")),
              "No such file or directory (os error 2)");
    stdfs::create_directories(dir / "folder.xml");
    EXPECT_EQ(error_of(gs::read_game_settings(real_fs(), dir / "folder.xml")),
              "Is a directory (os error 21)");

    write_file(dir / "settings.xml", kValid);
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Read, "settings.xml", EIO);
    EXPECT_EQ(error_of(gs::read_game_settings(fs, dir / "settings.xml")), "Input/output error (os error 5)");
}

// A layout name is ASCII digits, one underscore, ASCII digits and `.xml` in lower case, with
// nothing before or after. Both numbers need at least one digit, so `_4.xml` and `123_.xml` fail.
TEST(CharacterLayout, NameRule) {
    const struct {
        std::string_view name;
        bool layout;
    } cases[] = {
        {"123_4.xml", true},       {"0_0.xml", true},    {"7_1.xml", true},        {"123.xml", false},
        {"_4.xml", false},         {"123_.xml", false},  {"1_2_3.xml", false},     {"12a_4.xml", false},
        {"123_4.XML", false},      {"123_4.Xml", false}, {"123_4.xml.bak", false}, {"123_4xml", false},
        {"_.xml", false},          {".xml", false},      {"settings.xml", false},  {"1 _4.xml", false},
        {"\xD9\xA1_4.xml", false}, // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gs::is_character_layout(c.name), c.layout) << c.name;
    }
    // Only names decide here, not file types. The result keeps listing order, so 9_9 stays ahead
    // of 1_2, and each name is joined to the folder.
    const std::vector<tovrin_core::fs::DirEntry> listing = {
        {"9_9.xml", tovrin_core::fs::FileType::File},
        {"settings.xml", tovrin_core::fs::FileType::File},
        {"1_2.xml", tovrin_core::fs::FileType::Dir}, // a folder with a layout's name counts
        {"3_4.XML", tovrin_core::fs::FileType::File},
    };
    EXPECT_EQ(gs::character_layouts("/g", listing), (std::vector<stdfs::path>{"/g/9_9.xml", "/g/1_2.xml"}));
}

TEST(WriteGameSettings, CreatesFoldersAndKeepsABackupOfWhatItReplaces) {
    TempDir dir;
    // Neither `env` nor `DSOClient` exists yet, so the first write has to create both levels.
    const auto path = dir / "env" / "DSOClient" / "settings.xml";
    tovrin_test::WatchingFs fs;
    ASSERT_TRUE(gs::write_game_settings(fs, path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_FALSE(stdfs::exists(gs::backup_path(path))) << "nothing to back up";
    EXPECT_TRUE(fs.last_sync) << "the new file is flushed before it takes its name";

    ASSERT_TRUE(gs::write_game_settings(fs, path, "second"));
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(read_file(dir / "env" / "DSOClient" / "settings.xml.bak"), "first");

    ASSERT_TRUE(gs::write_game_settings(fs, path, "third"));
    // Only one generation is kept: after three writes the file holds "third", the backup holds
    // "second", and "first" is gone.
    EXPECT_EQ(read_file(gs::backup_path(path)), "second") << "an older backup is replaced";
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(path.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.xml", "settings.xml.bak"})) << "no temporary left";
}

TEST(WriteGameSettings, Failures) {
    TempDir dir;
    const auto path = dir / "DSOClient" / "settings.xml";
    // Puts an old file in place, so the first two blocks have something to back up. Each block
    // makes its own FaultyFs, so a failure set in one does not carry over.
    write_file(path, "old");

    {
        // A backup that cannot be made stops everything: the file stays as it was.
        FaultyFs fs;
        fs.fail(FaultyFs::Op::Write, "settings.xml.bak", ENOSPC);
        const auto written = gs::write_game_settings(fs, path, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "No space left on device (os error 28)");
        EXPECT_EQ(read_file(path), "old");
    }
    {
        // A failed final write names the path it concerns; the backup made before it stays.
        FaultyFs fs;
        // The new content takes its name by a rename, so a failure at this step leaves the old
        // file whole.
        fs.fail(FaultyFs::Op::Rename, "settings.xml", EIO);
        const auto written = gs::write_game_settings(fs, path, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), path.string() + ": Input/output error (os error 5)");
        EXPECT_EQ(read_file(path), "old");
        EXPECT_EQ(read_file(gs::backup_path(path)), "old");
    }
    {
        FaultyFs fs;
        fs.fail(FaultyFs::Op::CreateDirs, "", EROFS);
        // `other` does not exist, so this write depends on the folder creation that fails. The
        // error comes back without a path, as with the failed backup.
        const auto written = gs::write_game_settings(fs, dir / "other" / "settings.xml", "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "Read-only file system (os error 30)");
    }
}

} // namespace
