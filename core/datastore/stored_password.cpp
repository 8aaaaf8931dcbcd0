/*
 * Builds and checks salted SHA-256 password records. make draws a 16-byte salt with RAND_bytes,
 * hashes salt then password in digest_hex, and joins both as lowercase hex around a colon.
 * is_stored_form recognises exactly that shape. check either recomputes the digest from the stored
 * salt or compares the texts directly, and both comparisons go through CRYPTO_memcmp.
 */
#include "datastore/stored_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace datastore::stored_password {
namespace {

constexpr std::size_t salt_bytes = 16;
// 2 * 16 + 1 + 64 = 97: the hex salt, the colon, and SHA-256's 32-byte digest as 64 hex digits.
constexpr std::size_t form_length = 2 * salt_bytes + 1 + 64;

std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so the byte 0xA7 becomes "a7".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0F];
    }
    return out;
}

// Only lowercase digits count, so a text with uppercase hex fails is_stored_form and check then
// compares it as plain text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string digest_hex(const unsigned char* salt, std::string_view password) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw std::runtime_error("cannot create a SHA-256 context");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, salt, salt_bytes) == 1 &&
              EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, md, &len) == 1;
    // The context is freed before any throw, so a failed step does not leak it.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 digest failed");
    return to_hex(md, len);
}

}  // namespace

std::string make(std::string_view password) {
    std::array<unsigned char, salt_bytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no secure random bytes for a password salt");
    return to_hex(salt.data(), salt.size()) + ":" + digest_hex(salt.data(), password);
}

std::string make_for_mqtt(std::string_view password, bool hashed) {
    return hashed ? make(password) : std::string(password);
}

bool is_stored_form(std::string_view stored) {
    // The colon must sit at index 32, right after the 32 salt digits.
    if (stored.size() != form_length || stored[2 * salt_bytes] != ':') return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (i != 2 * salt_bytes && hex_value(stored[i]) < 0) return false;
    return true;
}

bool check(std::string_view typed, std::string_view stored) {
    if (!is_stored_form(stored)) {
        // Lengths are checked first because CRYPTO_memcmp compares a fixed count; unequal lengths
        // cannot match.
        if (typed.size() != stored.size()) return false;
        return CRYPTO_memcmp(typed.data(), stored.data(), typed.size()) == 0;
    }
    std::array<unsigned char, salt_bytes> salt{};
    // is_stored_form has passed, so hex_value never yields -1 here; the pair "a7" decodes to 10 *
    // 16 + 7 = 167.
    for (std::size_t i = 0; i < salt_bytes; ++i)
        salt[i] = static_cast<unsigned char>(hex_value(stored[2 * i]) * 16 +
                                             hex_value(stored[2 * i + 1]));
    std::string expected;
    try {
        expected = digest_hex(salt.data(), typed);
    } catch (const std::exception&) {
        return false;
    }
    std::string_view given = stored.substr(2 * salt_bytes + 1);
    // Both sides are 64 characters: expected is a SHA-256 digest in hex, and given is the rest of
    // a 97-character form.
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace datastore::stored_password
