// A failing disk for whole-command tests and benches: serves one read-only file, "disk.img",
// with the bytes of an image file, and fails with EIO every read that touches one of the
// chosen sectors, as a disk with bad sectors does. Reads go straight through (no page cache,
// no read-ahead), so the program under test sees the sizes it asked for.
//
//   halyard-faulty-disk IMAGE BADLIST MOUNTPOINT [-f]
//
// BADLIST is a file of sector numbers or ranges ("100", "2000-2047"), one a line. Unmount
// with `fusermount3 -u MOUNTPOINT`.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512;
constexpr const char* kName = "/disk.img";

int imageFd = -1;
std::uint64_t imageBytes = 0;
std::map<std::uint64_t, std::uint64_t> bad;  // first sector -> last sector (inclusive)

bool TouchesBad(std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return false;
    const std::uint64_t first = offset / kSector;
    const std::uint64_t last = (offset + size - 1) / kSector;
    auto it = bad.upper_bound(last);
    if (it == bad.begin()) return false;
    --it;
    return it->second >= first;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(imageBytes);
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    const auto at = static_cast<std::uint64_t>(offset);
    if (at >= imageBytes) return 0;
    size = static_cast<size_t>(std::min<std::uint64_t>(size, imageBytes - at));
    if (TouchesBad(at, size)) return -EIO;
    const ssize_t got = ::pread(imageFd, buf, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

bool LoadBadList(const char* file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        unsigned long long first = 0, last = 0;
        if (std::sscanf(line.c_str(), "%llu-%llu", &first, &last) == 2) {
        } else if (std::sscanf(line.c_str(), "%llu", &first) == 1) {
            last = first;
        } else {
            return false;
        }
        if (last < first) return false;
        // Kept merged, so that a lookup finds the one run below a sector.
        std::uint64_t lo = first, hi = last;
        auto it = bad.upper_bound(hi + 1);
        while (it != bad.begin()) {
            auto prev = std::prev(it);
            if (prev->second + 1 < lo) break;
            lo = std::min(lo, prev->first);
            hi = std::max(hi, prev->second);
            it = bad.erase(prev);
        }
        bad[lo] = hi;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IMAGE BADLIST MOUNTPOINT [-f]\n", argv[0]);
        return 2;
    }
    imageFd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (imageFd < 0 || ::fstat(imageFd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    imageBytes = static_cast<std::uint64_t>(st.st_size);
    if (!LoadBadList(argv[2])) {
        std::fprintf(stderr, "%s: cannot read the list of bad sectors\n", argv[2]);
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    std::vector<char*> args{argv[0], argv[3], const_cast<char*>("-o"), const_cast<char*>("ro,default_permissions")};
    for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
