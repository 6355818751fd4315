// Every FAT structure, for callers that use several: one header per structure below.
#pragma once

#include "fat/fat_boot_sector.h"
#include "fat/fat_candidate.h"
#include "fat/fat_directory_entry.h"
#include "fat/fat_extents.h"
#include "fat/fat_label_reader.h"
#include "fat/fat_table.h"
