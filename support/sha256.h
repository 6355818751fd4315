// Digests over data that arrives in pieces (the hash printed by `image`, the hashes of a
// report): SHA-256 and MD5 through the system's cryptography library, which uses the CPU's
// hashing instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace support {

namespace detail {
// One running digest of the library; owns its context.
class Digest {
public:
    enum class Kind { kSha256, kMd5 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(std::span<const std::uint8_t> bytes);
    // Writes the digest (size bytes) and starts over.
    void Final(std::uint8_t* out, std::size_t size);

private:
    struct Context;
    Kind kind;
    std::unique_ptr<Context> context;
};
std::string Hex(std::span<const std::uint8_t> bytes);
}  // namespace detail

class Sha256 {
public:
    void Update(std::span<const std::uint8_t> bytes) { digest.Update(bytes); }
    // The digest of everything given so far; the object starts over afterwards.
    std::array<std::uint8_t, 32> Final() {
        std::array<std::uint8_t, 32> out{};
        digest.Final(out.data(), out.size());
        return out;
    }
    // Final() as 64 lower-case hex digits.
    std::string FinalHex() { return detail::Hex(Final()); }

private:
    detail::Digest digest{detail::Digest::Kind::kSha256};
};

class Md5 {
public:
    void Update(std::span<const std::uint8_t> bytes) { digest.Update(bytes); }
    std::array<std::uint8_t, 16> Final() {
        std::array<std::uint8_t, 16> out{};
        digest.Final(out.data(), out.size());
        return out;
    }
    // Final() as 32 lower-case hex digits.
    std::string FinalHex() { return detail::Hex(Final()); }

private:
    detail::Digest digest{detail::Digest::Kind::kMd5};
};

} // namespace support
