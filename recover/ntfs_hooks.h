// Connects the writer's NTFS-specific reads to the NTFS engine.
#pragma once

#include "recover/ntfs_data_reader.h"

namespace recover {

// Resident data, the encryption metadata stream and the compression unit of NTFS nodes.
const NtfsDataReader& NtfsEngineDataReader();

}  // namespace recover
