/*
 * Decompresses each .xz file under tests/fixtures/images/containers into the scratch folder once
 * per process, via std::call_once. It returns that folder, or "" when the source folder is missing
 * or any xz command fails. ContainerSourceSha256 reads the digest from the first "# source:"
 * manifest line that contains "sha256 ".
 */
#include "testkit/container_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testkit/fixtures.h"

namespace testkit {

namespace fs = std::filesystem;

std::string ContainerFixtureDir() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        const fs::path from = fs::path(SourceDir()) / "tests/fixtures/images/containers";
        if (!fs::is_directory(from)) return;
        const fs::path to = fs::path(TempDir()) / "containers";
        fs::create_directories(to);
        for (const auto& entry : fs::directory_iterator(from)) {
            if (entry.path().extension() != ".xz") continue;
            // stem drops only the last extension, so disk.vhd.xz becomes disk.vhd.
            const fs::path out = to / entry.path().stem();
            const std::string cmd =
                "xz -dc '" + entry.path().string() + "' > '" + out.string() + "'";
            if (std::system(cmd.c_str()) != 0) return;
        }
        dir = to.string();
    });
    return dir;
}

std::string ContainerSourceSha256() {
    std::ifstream in(fs::path(SourceDir()) / "tests/fixtures/images/containers.manifest");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("sha256 ");
        if (line.rfind("# source:", 0) == 0 && at != std::string::npos) {
            // Takes the 64 characters after "sha256 " (7 bytes); "" comes back when no line
            // matches or the manifest cannot be opened.
            return line.substr(at + 7, 64);
        }
    }
    return {};
}

} // namespace testkit
