// Every text a user sees, addressed by number (English built in).
#pragma once

#include <cstdint>
#include <string>

#include "support/utf16.h"

// Numbers of the texts the core uses by name.
enum StringId : std::int32_t {
    kStrNoMoreFiles = 105,
    kStrNoFilesFound = 106,
    kStrBuildingTree = 107,
    kStrCancelling = 109,
    kStrRecovering = 195,
    kStrFailedToRecover = 196,
    kStrNoMatchingFiles = 201,
    kStrAllFiles = 207,
    kStrRoot = 209,
    kStrEncryptedNeedsNtfs = 217,
    kStrFatFileTooLarge = 256,
    kStrNotEnoughSpace = 257,
    kStrUnrecognisedFs = 280,
    kStrCheckPartitions = 303,
    kStrSelectNoMorePartitions = 304,
    kStrSaveCancelled = 305,
    kStrSavingCompleted = 306,
    kStrFilesRecovered = 307,
    kStrTotalRecoveredSize = 308,
    kStrFilesSavedIn = 309,
    kStrCalculating = 318,
    kStrDestinationOnSource = 328,
    kStrInvalidPath = 338,
    kStrDriveNotWritable = 341,
    kStrPathTooLong = 345,
    kStrUnknownError = 347,
    kStrDisposeRaw = 1501,
    kStrRawFiles = 1502,
    kStrReadingPartitionInfo = 1601,
    kStrBuildingFatTree = 1602,
    kStrBuildingFilesToDirectory = 1604,
    kStrReadingFatParameters = 1607,
    kStrLostDir = 1608,
    kStrGetNtfsProperties = 1610,
    kStrBuildingNtfsTree = 1702,
    kStrReadingNtfsMeta = 1703,
    kStrLostFiles = 1705,
    // Texts of our own, numbered from 40001.
    kStrSavedWithFailures = 40001,
    kStrSavedWithUnreadable = 40101,
    kStrScanFailed = 40102,
    kStrUnreadableSectors = 40103,
};

// The text of entry id; "" for a number without a text.
const char* LoadText(std::int32_t id);
std::u16string LoadTextW(std::int32_t id);
