/*
 * Checks credential storage from end to end: where the data folder lies, how the master key is
 * made and read back, how the encrypted file is sealed, opened, migrated and kept aside, and how
 * accounts are added and looked up in memory. The store tests share a fixture with a temporary
 * home and a log capture. They write through the store or plant bytes by hand, load again, and
 * compare results, files on disk and log lines. Key creation logs a line of its own, so tests that
 * compare whole log lists clear the capture once the key exists.
 */
#include "base/clock.hpp"
#include "base/log.hpp"
#include "credentials/cipher.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/data_dir.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using tolvek::AccountCredentials;
using tolvek::CredentialStore;
using tolvek::ExchangeCredentials;
using tolvek::log::Level;

// Log target that lines() filters on. Records from other modules are dropped, so a test can
// compare the whole list for equality.
constexpr std::string_view kTarget = "tolvek_core::credentials";

class CredentialStoreTest : public ::testing::Test {
protected:
    // Built from the fixture's own home path and not from HOME, so a test that changes HOME can
    // still check that nothing was written here.
    fs::path dir() const { return home.path() / ".tolvek"; }
    fs::path key_path() const { return dir() / "master.key"; }
    fs::path file_path() const { return dir() / "credentials.enc"; }

    // Goes through the real loader, so the first call in a test creates the folder and the key
    // file and logs it. On failure the test is marked failed and a default key is returned, which
    // lets the calling helper run on.
    tolvek::cipher::Key key() const {
        auto k = tolvek::load_or_create_master_key();
        EXPECT_TRUE(k) << k.error();
        return k.value_or(tolvek::cipher::Key{});
    }
    // The file as the store writes it: nonce, ciphertext, tag.
    void write_document(std::string_view plaintext) const {
        // A fixed nonce will do because the reader takes it from the front of the file. key() runs
        // before the write below, so the folder exists by then even in a fresh home.
        const std::string nonce(12, '\x07');
        auto sealed = tolvek::cipher::seal(key(), nonce, plaintext);
        // ASSERT leaves this helper and not the calling test, which goes on after the failure has
        // been recorded.
        ASSERT_TRUE(sealed);
        testkit::write_file(file_path(), nonce + *sealed);
    }
    std::string read_document() const {
        const std::string data = testkit::read_file(file_path());
        // 28 is the size of a file with empty plaintext: a 12-byte nonce plus a 16-byte tag.
        EXPECT_GE(data.size(), 28u);
        auto plain =
            tolvek::cipher::unseal(key(), std::string_view(data).substr(0, 12), std::string_view(data).substr(12));
        EXPECT_TRUE(plain) << plain.error();
        return plain.value_or("");
    }
    // Texts of this module's lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.target == kTarget) out.push_back(r.text);
        return out;
    }
    // Directory iteration has no set order, so a test that expects several copies should compare
    // the count or sort first. The folder must exist, or the iterator throws.
    std::vector<fs::path> unreadable_copies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("credentials.enc.unreadable-")) out.push_back(e.path());
        return out;
    }

    // The store is given no path. It finds its folder through the environment, which this object
    // points at a temporary home for the length of the test.
    testkit::TempHome home;
    tolvek::log::Capture capture;
};

// ---- data folder

struct DataDirCase {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> expected;  // none: "HOME not set"
};

// HOME wins whenever it is set and is valid UTF-8, even when empty. USERPROFILE is consulted when
// HOME is absent or not valid text, and with neither usable every entry point reports the same
// error. The byte strings in the table are malformed UTF-8: stray bytes, an overlong form and a
// lone surrogate.
TEST(DataDir, ComesFromHomeThenUserprofile) {
    const std::vector<DataDirCase> cases = {
        {"home", "/h/alice", "/u/bob", "/h/alice/.tolvek"},
        {"empty home is taken as it is", "", "/u/bob", ".tolvek"},
        {"userprofile without home", std::nullopt, "/u/bob", "/u/bob/.tolvek"},
        {"home that is not text", std::string("/h/\xff\xfe"), "/u/bob", "/u/bob/.tolvek"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"neither usable", std::string("\xc0\x80"), std::string("\xed\xa0\x80"), std::nullopt},
    };
    for (const auto& c : cases) {
        // Both variables are set for each case, so the values of the machine running the test
        // cannot leak in.
        ScopedEnv h("HOME", c.home);
        ScopedEnv u("USERPROFILE", c.userprofile);
        auto dir = tolvek::data_dir();
        auto path = tolvek::credentials_path();
        if (c.expected) {
            ASSERT_TRUE(dir) << c.name;
            EXPECT_EQ(dir->string(), *c.expected) << c.name;
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(*path, fs::path(*c.expected) / "credentials.enc") << c.name;
        } else {
            EXPECT_EQ(dir.error(), "HOME not set") << c.name;
            EXPECT_EQ(path.error(), "HOME not set") << c.name;
            // Key loading, store loading and saving all need the folder, so each has to pass the
            // folder error on unchanged.
            EXPECT_EQ(tolvek::load_or_create_master_key().error(), "HOME not set");
            EXPECT_EQ(CredentialStore::load().error(), "HOME not set");
            EXPECT_EQ(CredentialStore{}.save().error(), "HOME not set");
        }
    }
}

// An empty HOME gives the relative path ".tolvek", which resolves against the working folder.
// USERPROFILE points at the fixture's home, so a wrong fallback would create dir() and fail the
// last check.
TEST_F(CredentialStoreTest, EmptyHomeMeansTheWorkingFolder) {
    testkit::TempWorkDir work;
    ScopedEnv h("HOME", std::string());
    ScopedEnv u("USERPROFILE", home.path().string());
    ASSERT_TRUE(CredentialStore{}.save());
    // 12 bytes of nonce, 15 of {"accounts":{}} and 16 of tag make 43.
    EXPECT_EQ(fs::file_size(work.path() / ".tolvek" / "credentials.enc"), 43u);
    EXPECT_FALSE(fs::exists(dir()));
}

// ---- key and first start

TEST_F(CredentialStoreTest, FirstLoadCreatesTheKeyAndStartsEmpty) {
    auto store = CredentialStore::load();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*store, CredentialStore{});

    EXPECT_EQ(fs::file_size(key_path()), 32u);
    EXPECT_FALSE(fs::exists(file_path()));
    const auto quoted = "\"" + key_path().string() + "\"";
    EXPECT_EQ(lines(), (std::vector<std::string>{"Generated new master key at " + quoted,
                                                 "No credentials file found, starting with empty store"}));
    EXPECT_TRUE(capture.contains(Level::info, "Generated new master key"));

    // Owner-only access to the folder and both files; no temporary file left behind.
    ASSERT_TRUE(CredentialStore{}.save());
    // Masking with perms::all leaves the nine read, write and execute bits, so a set-group-ID or
    // sticky bit on the folder does not disturb the comparison.
    EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all, rw);
    EXPECT_EQ(fs::status(file_path()).permissions() & fs::perms::all, rw);
    // Comparing the full set of names makes a leftover temporary file fail the test whatever it is
    // called. The set also removes the dependence on iteration order.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"credentials.enc", "master.key"}));
}

// A folder or key left readable by others (an older build, a restored backup) lets any local user
// decrypt the credentials: both are tightened, each with one warning, and only once.
TEST_F(CredentialStoreTest, AFolderOrKeyReadableByOthersIsTightened) {
    // Creates the folder and the key, so there is something to loosen. The value is kept to show
    // that tightening changes the mode and leaves the key alone.
    const auto first = key();
    // 700 plus read and execute for group and others gives 755, the mode quoted in the expected
    // warning. The key below gets 600 plus 044, which is 644.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(key_path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Drops the key creation line, so lines() below holds the two warnings alone.
    capture.clear();
    EXPECT_EQ(key(), first);
    EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    // The order matters: the folder is tightened before the key inside it.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           quoted(dir()) + " was readable by other users (mode 755); tightened to 700",
                           quoted(key_path()) + " was readable by other users (mode 644); tightened to 600",
                       }));
    EXPECT_TRUE(capture.contains(Level::warn, "tightened to 600"));
    capture.clear();
    // Saving loads the key again. The modes were already corrected, so this second pass has
    // nothing to report.
    ASSERT_TRUE(CredentialStore{}.save());
    EXPECT_FALSE(capture.contains("readable by other users"));
}

// Key material is wiped where it is released: the key's own bytes when it goes, decrypted text
// that failed its tag check before the error is given.
TEST(CipherWipe, KeysWipeThemselvesAndWipedTextIsZeroed) {
    // The key is built in a buffer the test owns, so its bytes can still be inspected after the
    // destructor has run. An ordinary local variable could not be read at that point.
    alignas(tolvek::cipher::Key) unsigned char storage[sizeof(tolvek::cipher::Key)];
    auto* k = new (storage) tolvek::cipher::Key;
    // A non-zero pattern is needed here. Without it, zeros found afterwards would not show that
    // the destructor wrote them.
    k->fill(0xA5);
    k->~Key();
    for (unsigned char b : storage) EXPECT_EQ(b, 0);

    // 64 characters exceed the small-string buffer of the common standard libraries, so the text
    // sits on the heap and the saved pointer refers to that allocation.
    std::string text(64, 's');
    const char* bytes = text.data();
    tolvek::cipher::wipe(text);
    EXPECT_TRUE(text.empty());
    // The buffer is still the string's own (clear() keeps the capacity).
    EXPECT_EQ(text.data(), bytes);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], '\0');
}

TEST_F(CredentialStoreTest, KeyIsReadBackAndNeverRewritten) {
    const auto first = key();
    capture.clear();
    EXPECT_EQ(key(), first);
    // The key file holds the raw 32 bytes with no encoding or header, so it can be compared
    // directly with the key in memory.
    EXPECT_EQ(testkit::read_file(key_path()), std::string(first.begin(), first.end()));
    EXPECT_FALSE(capture.contains("Generated new master key"));
}

// Six threads race to create the key. One may win and log the creation, and the others must return
// the winner's bytes, or credentials sealed by one start could not be opened by the next.
TEST_F(CredentialStoreTest, ConcurrentFirstStartsAgreeOnOneKey) {
    // Sized before the threads start, so each thread's reference stays valid and each writes its
    // own slot. A slot left empty means that thread's load failed, which is asserted after the
    // join on the main thread.
    std::vector<std::optional<tolvek::cipher::Key>> keys(6);
    std::vector<std::thread> threads;
    for (auto& k : keys)
        threads.emplace_back([&k] {
            if (auto got = tolvek::load_or_create_master_key()) k = *got;
        });
    for (auto& t : threads) t.join();
    const std::string on_disk = testkit::read_file(key_path());
    for (const auto& k : keys) {
        ASSERT_TRUE(k);
        EXPECT_EQ(std::string(k->begin(), k->end()), on_disk);
    }
    EXPECT_EQ(capture.count("Generated new master key"), 1u);
}

// A key file of the wrong size is an error and is not replaced, since a new key could not open
// what the old one sealed. Saving stops at the key as well, before any credentials file is
// created.
TEST_F(CredentialStoreTest, KeyOfTheWrongLengthFailsLoadAndSave) {
    fs::create_directories(dir());
    const std::string short_key(31, 'k');
    testkit::write_file(key_path(), short_key);
    const std::string expected = "master.key is corrupted (expected 32 bytes, got 31)";
    EXPECT_EQ(CredentialStore::load().error(), expected);
    EXPECT_EQ(CredentialStore{}.save().error(), expected);
    EXPECT_EQ(testkit::read_file(key_path()), short_key);
    EXPECT_FALSE(fs::exists(file_path()));
}

// ---- the encrypted file

TEST_F(CredentialStoreTest, EmptyStoreIsA43ByteFileWithAFreshNonceEachSave) {
    ASSERT_TRUE(CredentialStore{}.save());
    const std::string first = testkit::read_file(file_path());
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(read_document(), R"({"accounts":{}})");
    EXPECT_TRUE(capture.contains(Level::info, "Saved credentials: 0 account(s)"));

    ASSERT_TRUE(CredentialStore{}.save());
    const std::string second = testkit::read_file(file_path());
    EXPECT_EQ(second.size(), 43u);
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_NE(first, second);

    auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, CredentialStore{});
    EXPECT_TRUE(capture.contains("Loaded credentials: 0 account(s)"));
}

// Covers the exact text of the document: fields in the order id, exchange, label, fields, no
// spaces, and non-ASCII letters left as UTF-8. Quote and backslash are still escaped, as JSON
// requires, and an empty field value is kept.
TEST_F(CredentialStoreTest, AccountsRoundTripAsCompactUnescapedJson) {
    CredentialStore store;
    store.accounts["18c2e4f1a2b07fe"] =
        AccountCredentials{"18c2e4f1a2b07fe", "grvt", "GRVT メイン", {{"api_key", "k\"1\\"}, {"private_key", ""}}};
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_document(),
              R"({"accounts":{"18c2e4f1a2b07fe":{"id":"18c2e4f1a2b07fe","exchange":"grvt","label":"GRVT メイン",)"
              R"("fields":{"api_key":"k\"1\\","private_key":""}}}})");
    capture.clear();
    auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, store);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Loaded credentials: 1 account(s)"}));
}

// Each damage function receives the intact file and returns an altered copy, so the cases do not
// build on one another.
struct DamageCase {
    const char* name;
    std::function<std::string(const std::string& good)> damage;
    const char* error;
};

// In the 43-byte file, bytes 0 to 11 are the nonce, 12 to 26 the ciphertext and 27 to 42 the tag,
// so index 20 hits ciphertext and the last byte hits the tag. The length check covers the nonce
// alone: 11 bytes are "too short", while 12 or 27 bytes pass it and fail in decryption.
TEST_F(CredentialStoreTest, DamagedFilesFailAndStayUnchanged) {
    ASSERT_TRUE(CredentialStore{}.save());
    const std::string good = testkit::read_file(file_path());
    const std::vector<DamageCase> cases = {
        {"11 bytes", [](const std::string& g) { return g.substr(0, 11); }, "encrypted data too short"},
        {"nonce alone", [](const std::string& g) { return g.substr(0, 12); }, "decryption failed: aead error"},
        {"27 bytes", [](const std::string& g) { return g.substr(0, 27); }, "decryption failed: aead error"},
        {"flipped ciphertext byte",
         [](const std::string& g) {
             std::string d = g;
             d[20] = static_cast<char>(d[20] ^ 0x01);
             return d;
         },
         "decryption failed: aead error"},
        {"flipped nonce byte",
         [](const std::string& g) {
             std::string d = g;
             d[0] = static_cast<char>(d[0] ^ 0x80);
             return d;
         },
         "decryption failed: aead error"},
        {"flipped tag byte",
         [](const std::string& g) {
             std::string d = g;
             d.back() = static_cast<char>(d.back() ^ 0x10);
             return d;
         },
         "decryption failed: aead error"},
    };
    for (const auto& c : cases) {
        const std::string damaged = c.damage(good);
        testkit::write_file(file_path(), damaged);
        auto loaded = CredentialStore::load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.error) << c.name;
        // A failed load must leave the bytes as they were, since they may be the user's one copy
        // of the data.
        EXPECT_EQ(testkit::read_file(file_path()), damaged) << c.name;
    }
}

// The loader makes a new key when none is found, and the old file then fails its tag check just as
// a damaged one does. The error alone does not tell the two causes apart.
TEST_F(CredentialStoreTest, LostKeyIsReplacedAndTheOldFileNoLongerDecrypts) {
    ASSERT_TRUE(CredentialStore{}.save());
    fs::remove(key_path());
    auto loaded = CredentialStore::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "decryption failed: aead error");
    EXPECT_EQ(fs::file_size(key_path()), 32u);
}

// save() checks whether the file it is about to replace can still be loaded, and copies it aside
// if not. The fixed clock makes the copy's name predictable, as the name ends in the time in
// milliseconds.
TEST_F(CredentialStoreTest, UnreadableFileIsCopiedAsideOnceBeforeTheNextSave) {
    testkit::TestClock clock(1'700'000'000'123);
    ASSERT_TRUE(CredentialStore{}.save());
    std::string damaged = testkit::read_file(file_path());
    // Byte 15 lies in the ciphertext, so the length is still right and the tag check is what
    // fails.
    damaged[15] = static_cast<char>(damaged[15] ^ 0x04);
    testkit::write_file(file_path(), damaged);
    ASSERT_TRUE(CredentialStore::load().error().starts_with("decryption failed: "));
    EXPECT_TRUE(unreadable_copies().empty());  // loading alone never writes

    CredentialStore fresh;
    fresh.add_account("okx", "OKX メイン", {{"api_key", "a"}});
    ASSERT_TRUE(fresh.save());
    const fs::path aside = dir() / "credentials.enc.unreadable-1700000000123";
    EXPECT_EQ(unreadable_copies(), (std::vector<fs::path>{aside}));
    EXPECT_EQ(testkit::read_file(aside), damaged);
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(capture.contains(Level::warn, aside.string()));
    auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, fresh);

    // The file loads now: later saves copy nothing.
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(unreadable_copies().size(), 1u);

    // Damaged again in the same millisecond: the first copy is not overwritten.
    testkit::write_file(file_path(), "garbage-garbage-garbage-garbage");
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(unreadable_copies().size(), 2u);
    EXPECT_EQ(testkit::read_file(aside), damaged);
    EXPECT_EQ(testkit::read_file(dir() / "credentials.enc.unreadable-1700000000124"),
              "garbage-garbage-garbage-garbage");
}

// Here decryption succeeds and the JSON is what fails, because "accounts" is a number. Keeping a
// copy therefore depends on the whole load, not on the tag check alone.
TEST_F(CredentialStoreTest, FileThatIsNotADocumentIsAlsoKeptAside) {
    write_document(R"({"accounts":5})");
    ASSERT_FALSE(CredentialStore::load());
    ASSERT_TRUE(CredentialStore{}.save());
    EXPECT_EQ(unreadable_copies().size(), 1u);
}

// ---- the JSON document

struct DocumentCase {
    const char* plaintext;
    // Compared in full, position included, so a change to the parser's wording or column counting
    // shows up here.
    std::optional<std::string> error;  // none: loads
    std::size_t accounts = 0;
};

// Columns count from 1 and name the character at which the reader gave up. A missing field is
// noticed at the record's closing brace, such as column 60 in the first case, and a duplicate at
// the end of the repeated key, column 31.
TEST_F(CredentialStoreTest, DocumentIsReadByTheRecordRules) {
    const std::vector<DocumentCase> cases = {
        {R"({"accounts":{"a":{"exchange":"grvt","label":"x","fields":{}}}})", "missing field `id` at line 1 column 60"},
        {R"({"accounts":{"a":{"id":"a","exchange":"grvt","label":"x"}}})",
         "missing field `fields` at line 1 column 57"},
        {R"({"accounts":{"a":"x"}})",
         "invalid type: string \"x\", expected struct AccountCredentials at line 1 column 20"},
        {R"({"accounts":{"a":{"id":"a","id":"a"}}})", "duplicate field `id` at line 1 column 31"},
        {R"({"accounts":{}} x)", "trailing characters at line 1 column 17"},
        {"5", "invalid type: integer `5`, expected struct CredentialStore at line 1 column 1"},
        {R"({"exchanges":{"grvt":1}})",
         "invalid type: integer `1`, expected struct ExchangeCredentials at line 1 column 22"},
        {R"({"exchanges":{"grvt":{"fields":{}}}})", "missing field `exchange` at line 1 column 34"},
        {R"({"accounts":{"a":{"id":"a","exchange":"grvt","label":"x","fields":{"k":1}}}})",
         "invalid type: integer `1`, expected a string at line 1 column 72"},
        // Unknown keys are skipped, at the top and inside the records; absent maps are empty.
        {R"({"version":2,"accounts":{"a":{"id":"a","exchange":"grvt","label":"x","fields":{},"extra":[1]}}})",
         std::nullopt, 1},
        {R"( {} )", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Replaces the whole file under the same key, so no case sees the document of the one
        // before.
        write_document(c.plaintext);
        auto loaded = CredentialStore::load();
        if (c.error) {
            ASSERT_FALSE(loaded) << c.plaintext;
            EXPECT_EQ(loaded.error(), *c.error) << c.plaintext;
        } else {
            ASSERT_TRUE(loaded) << c.plaintext << ": " << loaded.error();
            EXPECT_EQ(loaded->accounts.size(), c.accounts) << c.plaintext;
            EXPECT_TRUE(loaded->exchanges.empty());
        }
    }
}

// Each older "exchanges" entry that has fields becomes an account. The map key names the exchange,
// not the inner "exchange" value, so "ignored" and "x" disappear. The okx entry has no fields and
// is dropped, which leaves old1, grvt and my_venue: three accounts.
TEST_F(CredentialStoreTest, OlderDocumentIsMigratedAndSavedAtOnce) {
    testkit::TestClock clock(0x18c2e4f1a2b);
    write_document(R"({"exchanges":{"grvt":{"exchange":"ignored","fields":{"api_key":"k","private_key":"p"}},)"
                   R"("okx":{"exchange":"okx","fields":{}},"my_venue":{"exchange":"x","fields":{"a":"1"}}},)"
                   R"("accounts":{"old1":{"id":"old1","exchange":"bybit","label":"Bybit 1","fields":{}}}})");
    capture.clear();
    auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->exchanges.empty());
    ASSERT_EQ(loaded->accounts.size(), 3u);
    EXPECT_EQ(loaded->accounts.at("old1").label, "Bybit 1");

    auto grvt = loaded->accounts_for_exchange("grvt");
    ASSERT_EQ(grvt.size(), 1u);
    EXPECT_EQ(grvt[0]->label, "GRVT メイン");
    EXPECT_EQ(grvt[0]->fields, (std::map<std::string, std::string>{{"api_key", "k"}, {"private_key", "p"}}));
    // The prefix is the fixed clock value in hex. The digits after it are random, so the test
    // compares the start of the id and checks that the map key and the record agree.
    EXPECT_TRUE(grvt[0]->id.starts_with("18c2e4f1a2b"));
    EXPECT_EQ(loaded->accounts.at(grvt[0]->id).id, grvt[0]->id);
    auto other = loaded->accounts_for_exchange("my_venue");
    ASSERT_EQ(other.size(), 1u);
    // An exchange without a display name falls back to its id in the label.
    EXPECT_EQ(other[0]->label, "my_venue メイン");
    EXPECT_TRUE(loaded->accounts_for_exchange("okx").empty());

    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Migrated old credential format to new multi-account format",
                                        "Saved credentials: 3 account(s)", "Loaded credentials: 3 account(s)"}));
    const std::string document = read_document();
    EXPECT_EQ(document.find("exchanges"), std::string::npos) << document;
    auto again = CredentialStore::load();
    ASSERT_TRUE(again);
    // Equality shows that the second load migrated nothing. A repeated migration would have drawn
    // new random ids.
    EXPECT_EQ(*again, *loaded);
}

// The older map being present is enough to trigger the rewrite, even if no entry yields an
// account. Otherwise the old form would be found and logged again at the next load.
TEST_F(CredentialStoreTest, OlderDocumentWithNothingToMigrateStillLogsAndRewrites) {
    write_document(R"({"exchanges":{"okx":{"exchange":"okx","fields":{}}}})");
    capture.clear();
    auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->accounts.empty());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Migrated old credential format to new multi-account format",
                                        "Saved credentials: 0 account(s)", "Loaded credentials: 0 account(s)"}));
    EXPECT_EQ(read_document(), R"({"accounts":{}})");
}

// Migration belongs to load(). save() writes what the store holds, adding "exchanges" after
// "accounts" when that map is not empty.
TEST_F(CredentialStoreTest, StoreHoldingTheOlderFormIsWrittenWithIt) {
    CredentialStore store;
    store.exchanges["grvt"] = ExchangeCredentials{"grvt", {{"api_key", "k"}}};
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_document(), R"({"accounts":{},"exchanges":{"grvt":{"exchange":"grvt","fields":{"api_key":"k"}}}})");
}

// ---- accounts in memory

TEST(CredentialAccounts, IdsAreTimeInHexAndFourRandomDigits) {
    testkit::TestClock clock(0x18c2e4f1a2b);
    CredentialStore store;
    std::set<std::string> suffixes;
    // 1000 ids in one millisecond: the 16-bit part repeats by chance, and add_account draws again.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = store.add_account("okx", "OKX", {{"api_key", std::to_string(i)}});
        ASSERT_EQ(id.size(), 15u);
        EXPECT_TRUE(id.starts_with("18c2e4f1a2b")) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        suffixes.insert(id.substr(11));
        EXPECT_EQ(store.accounts.at(id).fields.at("api_key"), std::to_string(i));
    }
    EXPECT_EQ(store.accounts.size(), 1000u);
    EXPECT_EQ(suffixes.size(), 1000u);

    // A time before 1970 counts as 0, which gives one digit plus the four random ones: five
    // characters starting with '0'. The time is not padded, so id length varies with the clock.
    clock.set(-5);
    const std::string early = tolvek::new_account_id();
    EXPECT_EQ(early.size(), 5u);
    EXPECT_EQ(early[0], '0');
    clock.set(1);
    EXPECT_TRUE(tolvek::new_account_id().starts_with("1"));
}

// Matching is case-sensitive and on the whole id: "bitget" does not find "bitget_uta", and an
// empty id finds nothing. Results follow the order of the map keys, so "a" comes before "c".
TEST(CredentialAccounts, AccountsForExchangeMatchesExactly) {
    CredentialStore store;
    store.accounts["a"] = AccountCredentials{"a", "grvt", "1", {}};
    store.accounts["b"] = AccountCredentials{"b", "bitget_uta", "2", {}};
    store.accounts["c"] = AccountCredentials{"c", "grvt", "3", {}};
    store.accounts["d"] = AccountCredentials{"d", "Grvt", "4", {}};
    auto labels = [&](std::string_view exchange) {
        std::vector<std::string> out;
        for (const auto* a : store.accounts_for_exchange(exchange)) out.push_back(a->label);
        return out;
    };
    EXPECT_EQ(labels("grvt"), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(labels("GRVT").empty());
    EXPECT_TRUE(labels("bitget").empty());
    EXPECT_TRUE(labels("").empty());
}

// Ids the table does not know come back unchanged, as with "binance", the empty string and ids
// already in display form. Names need not be unique: kucoin and kucoin_perp both show "KuCoin", so
// a name cannot be turned back into an id.
TEST(CredentialAccounts, ExchangeDisplayNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"grvt", "GRVT"},
        {"bitget", "Bitget"},
        {"bitget_uta", "Bitget UTA"},
        {"bybit", "Bybit"},
        {"bitbank", "bitbank"},
        {"bitopro", "BitoPro"},
        {"hyperliquid", "Hyperliquid"},
        {"okx", "OKX"},
        {"binance_perp", "Binance Global Perp"},
        {"binance_spot", "Binance Global Spot"},
        {"binance_pm", "Binance PM"},
        {"binance_japan", "Binance Japan"},
        {"kucoin", "KuCoin"},
        {"kucoin_perp", "KuCoin"},
        {"coinw", "CoinW"},
        {"bingx", "BingX"},
        {"binance", "binance"},
        {"GRVT", "GRVT"},
        {"Bitget", "Bitget"},
        {"", ""},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(tolvek::account_exchange_name(id), name) << id;
}

}  // namespace
