/*
 * Checks support::Sha256 and support::Md5 against known digests of the empty string, "abc", a
 * 56-byte string and a million 'a' characters. Each input is fed both whole and in uneven pieces.
 * The test also checks that a Sha256 object can be reused after FinalHex.
 */
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Views the string's bytes as a span, without copying them.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
} // namespace

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    struct Case {
        const char* name;
        std::string input;
        const char* digest;
        const char* md5;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"two blocks (56 bytes: the length needs a block of its own)",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::Sha256 whole;
        whole.Update(AsBytes(c.input));
        EXPECT_EQ(whole.FinalHex(), c.digest);
        support::Sha256 pieces; // uneven pieces straddle the 64-byte blocks
        support::Md5 md5;
        // Steps follow step = step * 3 % 97 + 1, giving 1, 4, 13, 40, 24, 73, 26, ..., so pieces
        // vary between 1 and 97 bytes.
        for (std::size_t at = 0, step = 1; at < c.input.size();
             at += step, step = step * 3 % 97 + 1) {
            // min cuts the last piece at the end of the input; the empty input takes no pieces at
            // all, so only FinalHex sees it.
            pieces.Update(AsBytes(c.input).subspan(at, std::min(step, c.input.size() - at)));
            md5.Update(AsBytes(c.input).subspan(at, std::min(step, c.input.size() - at)));
        }
        EXPECT_EQ(pieces.FinalHex(), c.digest);
        EXPECT_EQ(md5.FinalHex(), c.md5);
        // A digest starts over after Final: the same input gives the same digest again.
        whole.Update(AsBytes(c.input));
        EXPECT_EQ(whole.FinalHex(), c.digest);
    }
}
