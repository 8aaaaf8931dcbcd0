/*
 * Implements the salted SHA-256 form with OpenSSL. make_salted_form draws a 16-byte salt and
 * hashes the salt followed by the password. verify_password decodes the salt from the stored hex,
 * recomputes the digest and compares the hex texts with constant_time_equal. Stored clear-text
 * passwords go through the same comparison.
 */
#include "engine/auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace lumora::engine::auth {
namespace {

constexpr std::size_t salt_bytes = 16;
constexpr std::size_t digest_bytes = 32;
// 16 * 2 + 1 + 32 * 2 = 97 characters: salt hex, a colon, then digest hex.
constexpr std::size_t salted_length = salt_bytes * 2 + 1 + digest_bytes * 2;

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int hex_value(char c) {
    // Only ever sees lowercase hex digits, because is_salted_form has checked the text before
    // verify_password decodes it.
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0x3a becomes "3a".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

// SHA-256 of salt + password as lowercase hex; empty when the digest fails.
std::string salted_digest_hex(const unsigned char* salt, std::string_view password) {
    std::array<unsigned char, digest_bytes> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return {};
    // The final size check keeps a digest of unexpected length from being turned into hex.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, salt, salt_bytes) == 1 &&
              EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1 && size == digest_bytes;
    EVP_MD_CTX_free(ctx);
    return ok ? to_hex(digest.data(), digest.size()) : std::string{};
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Texts of different lengths fail at once; only the contents of equal-length texts go through
    // CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_salted_form(std::string_view stored) {
    return stored.size() == salted_length && stored[salt_bytes * 2] == ':' &&
           is_lower_hex(stored.substr(0, salt_bytes * 2)) &&
           is_lower_hex(stored.substr(salt_bytes * 2 + 1));
}

bool verify_password(std::string_view stored, std::string_view given, bool is_password_hashed) {
    // A credential stored with an empty password (in clear: the empty text; salted: the digest
    // of nothing) would admit every client that sends no password at all.
    if (stored.empty() || given.empty()) return false;
    // A text that looks salted is still compared as clear text when hashing is off.
    if (!is_password_hashed || !is_salted_form(stored)) return constant_time_equal(stored, given);
    std::array<unsigned char, salt_bytes> salt{};
    for (std::size_t i = 0; i < salt_bytes; ++i)
        salt[i] = static_cast<unsigned char>(hex_value(stored[2 * i]) * 16 +
                                             hex_value(stored[2 * i + 1]));
    std::string digest = salted_digest_hex(salt.data(), given);
    // A failed digest counts as a mismatch instead of being compared as an empty text.
    if (digest.empty()) return false;
    return constant_time_equal(stored.substr(salt_bytes * 2 + 1), digest);
}

std::string make_salted_form(std::string_view password) {
    std::array<unsigned char, salt_bytes> salt{};
    // Without a random salt no stored form is produced, and the caller receives an empty string.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    std::string digest = salted_digest_hex(salt.data(), password);
    if (digest.empty()) return {};
    return to_hex(salt.data(), salt.size()) + ":" + digest;
}

}  // namespace lumora::engine::auth
