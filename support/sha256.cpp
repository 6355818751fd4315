/*
 * Runs SHA-256 or MD5 through OpenSSL's EVP interface: the constructor creates and starts a
 * context, Update feeds it, Final writes the digest and restarts the same algorithm, so one object
 * can hash several inputs in turn; Hex spells bytes as lower-case hex digits.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace support::detail {

struct Digest::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

const EVP_MD* Algorithm(Digest::Kind kind) {
    return kind == Digest::Kind::kSha256 ? EVP_sha256() : EVP_md5();
}

// A context the library cannot make or start is out of memory: nothing sensible can go on.
void Start(EVP_MD_CTX* md, Digest::Kind kind) {
    if (md == nullptr || EVP_DigestInit_ex(md, Algorithm(kind), nullptr) != 1) std::abort();
}

}  // namespace

Digest::Digest(Kind kind) : kind(kind), context(std::make_unique<Context>()) {
    context->md = EVP_MD_CTX_new();
    Start(context->md, kind);
}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::span<const std::uint8_t> bytes) {
    // Empty spans never reach the library.
    if (!bytes.empty()) EVP_DigestUpdate(context->md, bytes.data(), bytes.size());
}

void Digest::Final(std::uint8_t* out, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context->md, digest, &length);
    // Bytes beyond the digest's length come out zero and bytes beyond size are dropped: 32 bytes
    // asked of MD5 give its 16 digest bytes, then 16 zeros.
    for (std::size_t i = 0; i < size; ++i) out[i] = i < length ? digest[i] : 0;
    Start(context->md, kind);
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

} // namespace support::detail
