// The checks every output file the user names (a log, a listing, an image) passes before
// anything is written: an output never lands on the source it was asked to read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recover/destination.h"
#include "storage/platform_linux.h"

namespace recover {

struct OutputFileRequest {
    std::string path;    // as the user gave it
    std::string source;  // the block device or image file being read
    // Further devices and files the source reads (the disk of a listed drive, every member
    // disk of a dynamic volume): the output is checked against each as against source.
    std::vector<std::string> moreSources;
    // Replace an existing regular file, and allow a file on the source's disk.
    bool force = false;
    // A log is appended to; a listing or an image is created (replaced only when forced).
    bool append = false;
};

// Why the output may not be written, as one line naming the option's path; none when it may.
// Refused always: the source itself (through links, "..", or a hard link: same device and
// inode), a block device, a folder, a path whose folder does not exist, an empty path.
// Refused unless forced: an existing regular file (unless appending), a path on the source's
// whole disk, inside the source's mount, or on a loop device backed by the source image.
std::optional<std::string> CheckOutputFile(const OutputFileRequest& request, IDestinationFacts& facts);

// Opens an output that passed CheckOutputFile: a new file is created exclusively, an existing
// regular file is appended to or (forced) cut, a character device or pipe is opened for writing.
// On failure returns an invalid descriptor with errno set.
storage::platform::Fd OpenOutputFile(const OutputFileRequest& request);

// True when the folder or file at path lies on the source: on the same whole disk as a source
// block device, inside one of its mounts, or on a loop device whose backing file is the source
// image.
bool LiesOnSource(const std::string& path, const std::string& source, IDestinationFacts& facts);

}  // namespace recover
