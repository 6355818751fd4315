/*
 * Turns a file-system type code into its display name, with "UNKNOWN" for any code not listed.
 */
#include "storage/fs_type.h"

const char* FsTypeName(std::int32_t fsType) {
    switch (fsType) {
    case kFsFat12: return "FAT12";
    case kFsFat16: return "FAT16";
    case kFsFat32: return "FAT32";
    case kFsNtfs: return "NTFS";
    case kFsRaw: return "RAW";
    case kFsExFat: return "exFAT";
    case kFsBitLocker: return "BITLOCKER";
    default: return "UNKNOWN";
    }
}
