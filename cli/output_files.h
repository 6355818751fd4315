// Output files the user names (--json, --log): checked against the source before anything is
// written, created without cutting an existing file, and every write checked.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks path against the source and opens it; false with the reason in error. sources:
    // every device and file the source reads (see SourceFilesOf).
    bool Open(const std::string& path, const std::vector<std::string>& sources, bool force, bool append,
              std::string& error);
    [[nodiscard]] bool IsOpen() const { return stream != nullptr; }
    [[nodiscard]] std::FILE* Stream() const { return stream; }
    // Flushes and closes; false when any write or the close failed (Error() says why).
    bool Close();
    // Closes, and removes the file when this run created it.
    void Discard();
    [[nodiscard]] const std::string& Error() const { return error; }

private:
    std::FILE* stream = nullptr;
    std::string path;
    bool created = false;
    std::string error;
};

// Flushes standard output; false after a message when a write failed (a full disk,
// /dev/full). A reader that went away (a closed pipe) ends the run quietly.
bool FinishStandardOutput();

}  // namespace cli
