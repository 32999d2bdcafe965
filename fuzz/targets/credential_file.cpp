// The credential file decoder: the encrypted file of the data folder decrypted, read as the
// document and migrated from the older form. A file that does not load stays as it was; a store
// that loads survives its own save unchanged.
#include "credentials/cipher.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/data_dir.hpp"
#include "fuzz_support.hpp"
#include "testkit/env.hpp"

#include <array>
#include <filesystem>

namespace {

using namespace tolvek;

struct Setup {
    testkit::TempHome home;
    std::filesystem::path file;
    cipher::Key key;
    Setup() {
        auto made = load_or_create_master_key();
        FUZZ_CHECK(made.has_value(), made ? "" : made.error());
        key = *made;
        file = *credentials_path();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void load_file(const std::string& bytes) {
    Setup& s = setup();
    testkit::write_file(s.file, bytes);
    auto store = CredentialStore::load();
    if (!store) {
        FUZZ_CHECK(testkit::read_file(s.file) == bytes, "a file that failed to load was changed: " + store.error());
        return;
    }
    auto saved = store->save();
    FUZZ_CHECK(saved.has_value(), saved ? "" : saved.error());
    auto again = CredentialStore::load();
    FUZZ_CHECK(again.has_value(), again ? "" : again.error());
    FUZZ_CHECK(*again == *store, "the saved store reads back otherwise");
}

// The payload is the document: sealed with the data folder's key, as a save writes it.
void sealed_document(std::string_view payload) {
    const std::string nonce(cipher::kNonceSize, '\x5a');
    auto sealed = cipher::seal(setup().key, nonce, payload);
    FUZZ_CHECK(sealed.has_value(), sealed ? "" : sealed.error());
    load_file(nonce + *sealed);
}

// The payload is the file itself: short, damaged or foreign bytes.
void raw_file(std::string_view payload) {
    load_file(std::string(payload));
}

struct Row {
    std::string_view name;
    void (*run)(std::string_view payload);
};

constexpr std::array kRows{
    Row{"document", sealed_document},
    Row{"file", raw_file},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_named_row(kRows, data, size);
    return 0;
}
