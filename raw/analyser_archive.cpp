#include "raw/analyser_archive.h"

#include "raw/raw_type_table.h"

using namespace raw;

void FileZIPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "PK\x03\x04");
}
std::int32_t FileZIPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "PK\x03\x04") ? Claim(info, kRawZIP) : 0;
}

void FileRARAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, std::string_view("Rar!\x1A\x07\x00", 7));
}
std::int32_t FileRARAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, std::string_view("Rar!\x1A\x07\x00", 7)) ? Claim(info, kRawRAR) : 0;
}

void File7zAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C});
}
std::int32_t File7zAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                        const CRAWSearchController*) {
    return Has(s, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) ? Claim(info, kRaw7Z) : 0;
}

// Cabinets: reserved fields zero, version 1.3, the cabinet's size in the header.
void FileCABAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "MSCF");
}
std::int32_t FileCABAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "MSCF") || Le32(s, 4) != 0 || Le32(s, 12) != 0 || Le32(s, 20) != 0) return 0;
    if (Le16(s, 24) != 0x0103) return 0;
    const std::uint32_t size = Le32(s, 8);
    return size != 0 ? Claim(info, kRawCAB, size) : 0;
}

// gzip states no size: the default size.
void FileGZAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x1F, 0x8B, 0x08});
}
std::int32_t FileGZAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                        const CRAWSearchController*) {
    return Has(s, 0, {0x1F, 0x8B, 0x08}) ? Claim(info, kRawGZ) : 0;
}
std::int32_t FileGZAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev*,
                                           RawScanContext& context) {
    info.size = context.defaultCarvedSize;
    return 1;
}

// tar: the only key that lies away from the sector's start.
void FileTARAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "ustar", kTarMagicOffset);
}
std::int32_t FileTARAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, kTarMagicOffset, "ustar") ? Claim(info, kRawTAR) : 0;
}
