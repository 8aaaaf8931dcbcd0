// The settings-file edit of the TLS switch, as tables of texts, and the file replacement.
#include "console/tls_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using console::tls_switch::set_encryption;
namespace fs = std::filesystem;

// Every line form the settings reader takes for the key, and the lines it does not.
TEST(TlsSwitchEdit, KeyLinesAsTheSettingsReaderReadsThem) {
    // One row per text: `in` is the settings text, `out` is what set_encryption must return for it
    // when asked for "TRUE", and `changed` is the expected `changed` value of the result (1 where
    // the key line under [ENCRYPTION] is rewritten, 0 where the text comes back as given). The
    // rows show that the key and its separator (= or :) keep their spelling, the value is replaced
    // by " TRUE", trailing blanks go, and \r, a missing final newline and a leading byte-order
    // mark are kept.
    struct Case {
        const char* in;
        const char* out;
        int changed;
    };
    const std::vector<Case> table{
        {"[ENCRYPTION]\nTLS_ENCRYPTION = FALSE\n", "[ENCRYPTION]\nTLS_ENCRYPTION = TRUE\n", 1},
        {"[ENCRYPTION]\ntls_encryption: FALSE\n", "[ENCRYPTION]\ntls_encryption: TRUE\n", 1},
        {"[ENCRYPTION]\n  Tls_Encryption=off", "[ENCRYPTION]\n  Tls_Encryption= TRUE", 1},
        {"  [ENCRYPTION]  \r\nTLS_ENCRYPTION\t=  no  \r\n",
         "  [ENCRYPTION]  \r\nTLS_ENCRYPTION\t= TRUE\r\n", 1},
        // Comments, other keys, other sections and a look-alike section stay.
        {"[ENCRYPTION]\n# TLS_ENCRYPTION = FALSE\n; TLS_ENCRYPTION = FALSE\nTLS_ENCRYPTIONS = 1\n",
         "[ENCRYPTION]\n# TLS_ENCRYPTION = FALSE\n; TLS_ENCRYPTION = FALSE\nTLS_ENCRYPTIONS = 1\n",
         0},
        {"[TLS]\nTLS_ENCRYPTION = FALSE\n[ENCRYPTION]\nTLS_ENCRYPTION = FALSE\n[X]\n"
         "TLS_ENCRYPTION = FALSE\n",
         "[TLS]\nTLS_ENCRYPTION = FALSE\n[ENCRYPTION]\nTLS_ENCRYPTION = TRUE\n[X]\n"
         "TLS_ENCRYPTION = FALSE\n",
         1},
        {"[encryption]\nTLS_ENCRYPTION = FALSE\n", "[encryption]\nTLS_ENCRYPTION = FALSE\n", 0},
        {"[ENCRYPTION_X]\nTLS_ENCRYPTION = FALSE\n", "[ENCRYPTION_X]\nTLS_ENCRYPTION = FALSE\n", 0},
        {"", "", 0},
        {"\xEF\xBB\xBF[ENCRYPTION]\nTLS_ENCRYPTION = FALSE",
         "\xEF\xBB\xBF[ENCRYPTION]\nTLS_ENCRYPTION = TRUE", 1},
        // A value holding the other separator is replaced whole.
        {"[ENCRYPTION]\nTLS_ENCRYPTION = a:b=c\n", "[ENCRYPTION]\nTLS_ENCRYPTION = TRUE\n", 1},
    };
    // Each input is streamed into the failure message, so a failing row names itself among the
    // others.
    for (const auto& c : table) {
        const auto e = set_encryption(c.in, "TRUE");
        EXPECT_EQ(e.text, c.out) << c.in;
        EXPECT_EQ(e.changed, c.changed) << c.in;
    }
}

// what_blocks gets the settings text, a flag (true in the TLS rows, false in the plain ones), and
// a predicate telling whether a file path can be read; it gives std::nullopt when nothing stands
// in the way, else the reason as text.
TEST(TlsSwitchEdit, BlockingReasons) {
    // all reports every file as readable, none reports no file as readable.
    const auto all = [](const std::string&) { return true; };
    const auto none = [](const std::string&) { return false; };
    const std::string tls =
        "[TLS]\nTLS_PORT=8883\nWSS_PORT=8084\nSERVER_CERTIFICATE=a\nSERVER_KEY=b\n"
        "CA_CERTIFICATE=c\n";
    EXPECT_EQ(console::tls_switch::what_blocks(tls, true, all), std::nullopt);
    // The message names the key and its value, here "a".
    EXPECT_EQ(console::tls_switch::what_blocks(tls, true, none),
              "The file of SERVER_CERTIFICATE cannot be read: a");
    // With false the text must have a [NON_TLS] section; the TLS text has none.
    EXPECT_EQ(console::tls_switch::what_blocks(tls, false, all),
              "mqtt.conf has no [NON_TLS] section");
    // With false, the predicate that reads no file still gives no block for this text.
    EXPECT_EQ(console::tls_switch::what_blocks("[NON_TLS]\nTCP_PORT=1\nWS_PORT=2\n", false, none),
              std::nullopt);
    // A key given twice in one section blocks whatever the flag; only part of the message is
    // checked.
    const auto dup = console::tls_switch::what_blocks("[A]\nx=1\nx=2\n", false, all);
    ASSERT_TRUE(dup);
    EXPECT_NE(dup->find("cannot be read by the settings reader"), std::string::npos);
}

class TlsSwitchFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time apart.
        dir_ = fs::temp_directory_path() / ("lumora_tls_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        file_ = dir_ / "mqtt.conf";
        std::ofstream(file_) << "old\n";
    }
    void TearDown() override {
        // The immutable flag is cleared first, since remove_all cannot delete an immutable file;
        // its output is discarded on systems without chattr.
        std::system(("chattr -i " + file_.string() + " 2>/dev/null").c_str());
        fs::remove_all(dir_);
    }
    std::string text() {
        std::ifstream in(file_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_, file_;
};

TEST_F(TlsSwitchFile, ReplacesThroughALinkKeepingTheMode) {
    ::chmod(file_.c_str(), 0604);
    const auto link = dir_ / "link.conf";
    fs::create_symlink(file_, link);
    console::tls_switch::replace_file(link.string(), "new\r\n");
    EXPECT_EQ(text(), "new\r\n");
    // The link stays a link: the target behind it gets the new content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0604));
}

// A file that cannot be replaced (immutable: the test runs as root, so mode bits would not
// stop it) raises, stays whole, and leaves no temporary file behind.
TEST_F(TlsSwitchFile, AFileThatCannotBeReplacedStaysWhole) {
    // A non-zero status from chattr skips the test rather than failing it.
    if (std::system(("chattr +i " + file_.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not supported on " << dir_;
    EXPECT_THROW(console::tls_switch::replace_file(file_.string(), "new\n"), std::system_error);
    EXPECT_EQ(text(), "old\n");
    // Exactly one entry, mqtt.conf itself, means no temporary file was left.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1u);
    // A path that does not exist raises as well.
    EXPECT_THROW(console::tls_switch::replace_file((dir_ / "missing").string(), "x"),
                 std::system_error);
}

}  // namespace
