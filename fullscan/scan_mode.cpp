/*
 * Maps a recovery mode to the type codes to carve, and turns scan options into the ordered
 * controller list of a whole-device scan. SetMode writes the codes into rawTypeList, which
 * BuildScanControllers then passes on to the FAT and NTFS controllers and, through options, to the
 * carving controller. The mode therefore has to be set before the list is built.
 */
#include "fullscan/scan_mode.h"

#include "exfat/exfat_search_controller.h"
#include "fat/fat_search_controller.h"
#include "ntfs/ntfs_search_controller.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"

std::vector<std::int32_t> RawTypesForMode(std::int32_t mode) {
    const RawTypeTable& table = RawTypeTable::Get();
    // Group indices: 0 Multimedia, 1 Graphics, 2 Documents, 3 Archives, 4 Email, 5 Databases.
    const std::vector<std::size_t> groups = mode == kModeDigitalMedia
                                                ? std::vector<std::size_t>{1, 0}
                                                : std::vector<std::size_t>{0, 1, 2, 3, 4, 5};
    std::vector<std::int32_t> codes;
    // Codes follow group order, then table order inside a group, so for Digital Media the Graphics
    // codes come before the Multimedia ones.
    for (const std::size_t g : groups) {
        for (const RawTypeEntry& e : table.Group(g))
            codes.push_back(e.code);
    }
    return codes;
}

void SetMode(std::int32_t mode, ScanOptions& options) {
    options.rawTypeList = RawTypesForMode(mode);
}

std::vector<std::unique_ptr<IFileSystemSearchController>>
BuildScanControllers(const ScanOptions& options) {
    std::vector<std::unique_ptr<IFileSystemSearchController>> list;
    const bool carving = options.rawScan != 0;
    // List order is the order each block is shown in, so the carving controller always sees a
    // block after the file-system controllers. rawOnly without rawScan yields an empty list.
    if (options.rawOnly == 0) {
        auto fat = std::make_unique<CFATSearchController>(options);
        fat->SetRawTypes(options.rawTypeList, carving);
        list.push_back(std::move(fat));
        auto ntfs = std::make_unique<CNTFSSearchController>();
        ntfs->SetRawTypes(options.rawTypeList, carving);
        list.push_back(std::move(ntfs));
        list.push_back(std::make_unique<CExFATSearchController>());
    }
    if (options.rawScan != 0) {
        list.push_back(std::make_unique<CRAWSearchController>(options));
    }
    return list;
}
