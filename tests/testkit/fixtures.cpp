/*
 * Locates the source tree and a per-process scratch folder, and decompresses named fixture images
 * with xz. It parses tab-separated manifests of expected files, finds an optional shared corpus,
 * and hashes buffers with SHA-256 to compare recovered files against manifest digests. TempDir
 * uses call_once and FixtureImage a mutex, so tests on several threads share one scratch folder
 * and one copy of each image. A missing or undecompressable image is reported as a test failure
 * and an empty path.
 */
#include "testkit/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testkit {

namespace fs = std::filesystem;

bool ManifestEntry::Has(const std::string& note) const {
    for (const auto& n : notes) {
        // A note matches exactly or as the key before a colon, so Has("frag") accepts "frag" and
        // "frag:3" but not "fragment".
        if (n == note || n.rfind(note + ":", 0) == 0) return true;
    }
    return false;
}

std::string SourceDir() { return HALYARD_SOURCE_DIR; }

std::string TempDir() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        const char* base = std::getenv("HALYARD_TEST_TMP");
        // The environment variable replaces the base folder; the process id below it keeps
        // concurrent runs apart.
        fs::path root = base ? fs::path(base) : fs::temp_directory_path() / "halyard-tests";
        root /= std::to_string(::getpid());
        fs::create_directories(root);
        dir = root.string();
    });
    return dir;
}

std::string FixtureImage(const std::string& name) {
    // A committed fixture that cannot be read fails the test that asked for it: it never
    // turns into a skip.
    const fs::path xz = fs::path(SourceDir()) / "tests/fixtures/images" / (name + ".img.xz");
    if (!fs::exists(xz)) {
        ADD_FAILURE() << "fixture " << xz << " is missing";
        return {};
    }
    const fs::path out = fs::path(TempDir()) / (name + ".img");
    // One mutex covers all names, so two tests asking for the same image cannot both decompress
    // it.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!fs::exists(out)) {
        // Decompressing to a .part file and renaming it means an interrupted run leaves no partial
        // .img that a later call would take as complete.
        const std::string cmd = "xz -dc '" + xz.string() + "' > '" + out.string() + ".part' && mv '" +
                                out.string() + ".part' '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "fixture " << xz << " cannot be decompressed";
            return {};
        }
    }
    return out.string();
}

std::optional<Manifest> LoadManifest(const std::string& name) {
    fs::path path = fs::path(SourceDir()) / "tests/fixtures/images" / (name + ".manifest");
    // Manifests not found among the fixtures are looked for in the demo folder.
    if (!fs::exists(path)) path = fs::path(SourceDir()) / "demo" / (name + ".manifest");
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Manifest m;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            // "# note" keeps "note"; a bare "#" or a two-character line like "#x" gives an empty
            // comment.
            m.comments.push_back(line.size() > 2 ? line.substr(2) : std::string());
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        // Columns are path, kind, size, sha256, state, mtime and notes; rows with fewer than seven
        // are skipped without notice.
        if (cols.size() < 7) continue;
        ManifestEntry e;
        e.path = cols[0];
        e.dir = cols[1] == "dir";
        e.size = std::strtoull(cols[2].c_str(), nullptr, 10);
        e.sha256 = cols[3];
        e.deleted = cols[4] == "deleted";
        // "-" leaves mtime empty rather than 0.
        if (cols[5] != "-") e.mtime = std::strtoll(cols[5].c_str(), nullptr, 10);
        if (cols[6] != "-") {
            std::stringstream ns(cols[6]);
            std::string note;
            while (std::getline(ns, note, ',')) e.notes.push_back(note);
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

std::string CorpusDir() {
    const fs::path dir = fs::path(SourceDir()).parent_path() / "shared" / "corpus";
    // The environment variable wins over the sibling folder even when its path does not exist, and
    // the result is then "".
    if (const char* env = std::getenv("HALYARD_CORPUS")) return fs::exists(env) ? env : "";
    return fs::exists(dir) ? dir.string() : std::string();
}

// A small SHA-256 for checking recovered files against manifests.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::array<std::uint32_t, 64> k = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<std::uint8_t> msg = bytes;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Padding is a 1 bit, zeros up to 56 mod 64, then the bit length big-endian, giving whole
    // 64-byte blocks; a 56-byte input pads to 128 bytes.
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
        std::array<std::uint32_t, 64> w{};
        for (int i = 0; i < 16; ++i) {
            const std::size_t o = chunk + static_cast<std::size_t>(i) * 4;
            // Each block is read as sixteen big-endian 32-bit words.
            w[static_cast<std::size_t>(i)] = (std::uint32_t{msg[o]} << 24) | (std::uint32_t{msg[o + 1]} << 16) |
                                             (std::uint32_t{msg[o + 2]} << 8) | msg[o + 3];
        }
        // Words 16 to 63 are mixed from earlier words, so every round below has its own word.
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = h;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            // The eight working values shift down one place, with the two new values entering at
            // positions 0 and 4.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        // Each block's result is added into the running hash, which the next block starts from.
        for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
    }
    std::string out;
    char hex[9];
    for (std::uint32_t x : h) {
        // %08x keeps leading zeros, so the result is always 64 lowercase hex characters.
        std::snprintf(hex, sizeof hex, "%08x", x);
        out += hex;
    }
    return out;
}

}  // namespace testkit
