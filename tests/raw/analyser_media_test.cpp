// The size walks of the audio and video analysers: real encoder output planted in noise is
// carved to its exact bytes, and broken or hostile structures end the walk inside the device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raw/analyser_media.h"
#include "raw/carving_samples.h"
#include "raw/raw_type_table.h"

using namespace carving_samples;

TEST(MediaWalks, EncodedClipsInNoiseAreCarvedToTheirExactBytes) {
    struct Planted {
        const char* name;
        std::int32_t type;
        std::uint64_t sector;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Planted> files = {
        {"clip.mp4", kRawMP4, 0, {}},
        {"clip-faststart.mp4", kRawMP4, 0, {}},
        {"clip.3gp", kRaw3GP, 0, {}},
        {"clip.mov", kRawMOV, 0, {}},
    };
    std::uint64_t next = 5;
    for (Planted& f : files) {
        f.bytes = Sample(f.name);
        ASSERT_FALSE(f.bytes.empty()) << f.name;
        f.sector = next;
        next += (f.bytes.size() + kSectorSize - 1) / kSectorSize + 9;
    }
    testkit::MemoryDev dev(Noise(next + 3));
    for (const Planted& f : files) {
        std::memcpy(dev.Sector(f.sector), f.bytes.data(), f.bytes.size());
    }
    const auto set = Carve(dev);
    for (const Planted& f : files) {
        SCOPED_TRACE(f.name);
        const auto it = set->Finds().find(f.sector);
        ASSERT_NE(it, set->Finds().end());
        EXPECT_EQ(it->second->type, f.type);
        ASSERT_EQ(it->second->size, f.bytes.size());
        EXPECT_EQ(std::memcmp(dev.Sector(f.sector), f.bytes.data(), f.bytes.size()), 0);
    }
}

namespace {

// An ISO media start: a 24-byte ftyp atom of the given brand.
std::vector<std::uint8_t> Ftyp(const char* brand) {
    std::vector<std::uint8_t> b;
    PutBe32(b, 0, 24);
    PutText(b, 4, "ftyp");
    PutText(b, 8, brand);
    PutText(b, 16, "isommp41");
    return b;
}

// An atom header at the end of bytes: a 32-bit size, or 1 and a 64-bit size.
void Atom(std::vector<std::uint8_t>& b, const char* type, std::uint64_t size, bool wide = false) {
    const std::size_t at = b.size();
    PutBe32(b, at, wide ? 1 : static_cast<std::uint32_t>(size));
    PutText(b, at + 4, type);
    if (wide) {
        PutBe32(b, at + 8, static_cast<std::uint32_t>(size >> 32));
        PutBe32(b, at + 12, static_cast<std::uint32_t>(size));
    }
}

} // namespace

TEST(MediaWalks, BrokenAndHostileAtomsEndTheWalkInsideTheDevice) {
    // An mdat with a 64-bit size, then a moov: carved to the moov's end.
    std::vector<std::uint8_t> wideMdat = Ftyp("isom");
    Atom(wideMdat, "mdat", 3000, true);
    wideMdat.resize(24 + 3000, 0x55);
    Atom(wideMdat, "moov", 100);
    wideMdat.resize(24 + 3000 + 100, 0x66);
    wideMdat.resize(8192, 0);
    // An mdat whose 64-bit size runs past the device: the file ends before it.
    std::vector<std::uint8_t> pastEnd = Ftyp("isom");
    Atom(pastEnd, "free", 40);
    pastEnd.resize(64, 0);
    Atom(pastEnd, "mdat", std::uint64_t{1} << 40, true);
    pastEnd.resize(4096, 0x55);
    // An atom of size 0 after the first: the walk ends there.
    std::vector<std::uint8_t> zeroAtom = Ftyp("isom");
    Atom(zeroAtom, "mdat", 0);
    zeroAtom.resize(1024, 0x77);
    // QuickTime: a 64-bit size of 0 must not hold the walk in place.
    std::vector<std::uint8_t> movZero;
    Atom(movZero, "wide", 8);
    Atom(movZero, "mdat", 0, true);
    movZero.resize(1024, 0);
    // QuickTime whose first atom is unknown is rejected.
    std::vector<std::uint8_t> movUnknown;
    Atom(movUnknown, "junk", 64);
    movUnknown.resize(512, 0);
    // A first atom of size 0 is rejected.
    std::vector<std::uint8_t> firstZero = Ftyp("isom");
    PutBe32(firstZero, 0, 0);
    firstZero.resize(512, 0);

    FileMP4Analyser mp4;
    FileMOVAnalyser mov;
    struct Case {
        const char* name;
        IRawFileAnalyser& analyser;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"MP4 with a 64-bit mdat size is carved past that atom", mp4, wideMdat, 1, 3124},
        {"MP4 whose 64-bit mdat runs past the device ends before it", mp4, pastEnd, 1, 64},
        {"MP4 with an atom of size 0 ends before it", mp4, zeroAtom, 1, 24},
        {"MP4 whose first atom has size 0 is rejected", mp4, firstZero, 0, 0},
        {"QuickTime with a 64-bit size of 0 ends before it", mov, movZero, 1, 8},
        {"QuickTime starting with an unknown atom is rejected", mov, movUnknown, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t result = -1;
        EXPECT_EQ(SizeOf(c.analyser, c.bytes, result), c.size);
        EXPECT_EQ(result, c.result);
    }
}
