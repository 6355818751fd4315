// The process-wide scan options, created with fixed defaults on first use.
#pragma once

#include <cstdint>
#include <vector>

struct ScanOptions {
    std::int32_t useBootSectors = 1;
    std::int32_t checkFatDates = 1;
    std::int32_t checkFatTimes = 1;
    std::int32_t useFirstFat = 1;
    std::int32_t useSecondFat = 1;
    std::int32_t useBitmapRecord = 1;
    std::int32_t treeFlagJoin = 1;
    std::int32_t treeFlagRestrict = 0;
    std::int32_t rawScan = 1;
    std::int32_t rawOnly = 0;
    std::uint64_t defaultCarvedSize = 50'000'000;
    std::vector<std::int32_t> rawTypeList;
    // The threads that test and size the carved finds side by side: 0 one per processor
    // thread; the finds are the same whatever the number.
    std::uint32_t scanLanes = 0;
};

// The record; first called from the main thread before any scan starts.
ScanOptions& GetScanOptions();
