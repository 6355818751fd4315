// Dynamic-disk databases built field by field for edge cases no tool produces: the private
// header and VBLK records (one block, or continued over further blocks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace testkit {

// Accumulates VBLK records in one byte buffer, then lays them out as a database area or a whole
// member disk. Disk, Volume, Partition and Component without an explicit id all draw ids from one
// counter, so objects get ids 1, 2, 3, ... in call order. Each record gets its own group number,
// and its blocks take consecutive sequence numbers from a counter starting at 4.
class LdmBuilder {
public:
    using Data = std::vector<std::uint8_t>;

    // Writes a length byte, then the value big-endian in as few bytes as it needs (one to eight):
    // 0x1234 gives 02 12 34, and 0 gives 01 00.
    static Data Num(std::uint64_t v) {
        std::size_t n = 1;
        while (n < 8 && (v >> (8 * n)) != 0) ++n;
        Data raw(n + 1);
        raw[0] = static_cast<std::uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) raw[n - i] = static_cast<std::uint8_t>(v >> (8 * i));
        return raw;
    }
    // Writes a one-byte length, then the characters, with no terminator.
    static Data Text(const std::string& s) {
        Data d(s.size() + 1);
        d[0] = static_cast<std::uint8_t>(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) d[i + 1] = static_cast<std::uint8_t>(s[i]);
        return d;
    }
    static Data Zeros(std::size_t n) { return Data(n, 0); }
    // Fixed width, big-endian: Be(1, 4) gives 00 00 00 01.
    static Data Be(std::uint64_t v, std::size_t width) {
        Data d(width);
        for (std::size_t i = 0; i < width; ++i) d[width - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
        return d;
    }
    template <typename... Parts>
    static Data Cat(const Parts&... parts) {
        Data d;
        (AppendTo(d, parts), ...);
        return d;
    }
    static void AppendTo(Data& d, const Data& part) {
        for (const std::uint8_t b : part) d.push_back(b);
    }

    // Appends a record in as many blocks as it needs; `count` overrides the block count the
    // header claims, `length` the data length.
    void Record(std::uint8_t type, std::uint8_t flags, const Data& data, int count = -1, long length = -1) {
        const std::size_t total = data.size() + 24;
        // The first block holds 104 data bytes after a 24-byte header, and each further block 112
        // after 16. A 200-byte record has total 224 and needs 1 + (96 + 111) / 112 = 2 blocks,
        // carrying 104 and 96 bytes.
        const std::size_t blocks = total <= 128 ? 1 : 1 + (total - 128 + 111) / 112;
        const std::uint32_t group = ++groups;
        SectorBuilder b(128);
        // The first block gets the next sequence number, the record's group, index 0, the block
        // count (or count), flags, type and data length (or length).
        b.Text(0, "VBLK").Be(4, next++, 4).Be(8, group, 4).Be(12, 0, 2)
            .Be(14, count < 0 ? blocks : static_cast<std::size_t>(count), 2).Be(18, flags, 1).Be(19, type, 1)
            .Be(20, length < 0 ? data.size() : static_cast<std::size_t>(length), 4);
        for (std::size_t i = 0; i < data.size() && i < 104; ++i) b.Be(24 + i, data[i], 1);
        Append(b);
        for (std::size_t n = 1; n < blocks; ++n) {
            SectorBuilder c(128);
            c.Text(0, "VBLK").Be(4, next++, 4).Be(8, group, 4).Be(12, n, 2)
                .Be(14, count < 0 ? blocks : static_cast<std::size_t>(count), 2);
            // Block n carries up to 112 data bytes starting at byte 104 + (n - 1) * 112 of the
            // data, placed from offset 16.
            for (std::size_t i = 0; i < 112 && 104 + (n - 1) * 112 + i < data.size(); ++i) {
                c.Be(16 + i, data[104 + (n - 1) * 112 + i], 1);
            }
            Append(c);
        }
    }

    std::uint64_t Disk(const std::string& name, const std::string& guid) {
        const std::uint64_t id = ++ids;
        Record(0x34, 0, Cat(Num(id), Text(name), Text(guid), Text("")));
        return id;
    }
    std::uint64_t Volume(const std::string& name, std::uint8_t type, std::uint64_t children, std::uint64_t size,
                         std::uint8_t partitionType = 0x07) {
        const std::uint64_t id = ++ids;
        Record(0x51, 0x02,
               Cat(Num(id), Text(name), Text("gen"), Zeros(1), Zeros(14), Data{type, 1, 1}, Zeros(3), Data{0x11},
                   Num(children), Zeros(16), Num(size), Zeros(4), Data{partitionType}, Zeros(16)));
        return id;
    }
    std::uint64_t Component(std::uint8_t layout, std::uint64_t children, std::uint64_t parent, std::uint64_t id = 0) {
        // An id of 0 takes the next one from the counter; a given id is used as is and does not
        // advance the counter.
        if (id == 0) id = ++ids;
        Record(0x32, 0, Cat(Num(id), Text("Volume1-01"), Text("ACTIVE"), Data{layout}, Zeros(4), Num(children),
                            Zeros(16), Num(parent)));
        return id;
    }
    std::uint64_t Partition(std::uint64_t start, std::uint64_t offset, std::uint64_t size, std::uint64_t parent,
                            std::uint64_t disk, int column = -1) {
        const std::uint64_t id = ++ids;
        // start and offset are fixed 8-byte big-endian fields, unlike the length-prefixed size,
        // parent and disk.
        Data d = Cat(Num(id), Text("Disk1-01"), Zeros(12), Be(start, 8), Be(offset, 8), Num(size), Num(parent),
                     Num(disk));
        // The column number is appended, and flag 0x08 set, only when a column is given.
        if (column >= 0) d = Cat(d, Num(static_cast<std::uint64_t>(column)));
        Record(0x33, column >= 0 ? 0x08 : 0, d);
        return id;
    }

    // The database area: a VMDB sector, then the blocks.
    Data Area() const {
        Data area(512, 0);
        area[0] = 'V';
        area[1] = 'M';
        area[2] = 'D';
        area[3] = 'B';
        AppendTo(area, blocks);
        // Rounds up to whole 512-byte sectors; with no records the area is the VMDB sector alone.
        area.resize((area.size() + 511) / 512 * 512, 0);
        return area;
    }

    // A private header sector.
    static Data PrivHead(const std::string& guid, const std::string& group, std::uint64_t logicalStart,
                         std::uint64_t configStart) {
        SectorBuilder b(512);
        b.Text(0, "PRIVHEAD").Be(12, 2, 2).Be(14, 12, 2).Text(48, guid).Text(240, group).Be(283, logicalStart, 8)
            .Be(299, configStart, 8).Be(307, 2048, 8);
        return b.Vector();
    }

    // A whole member disk of `sectors` with this database in its last 2048 sectors.
    std::unique_ptr<MemoryDev> MemberDisk(std::uint64_t sectors, const std::string& guid, std::uint64_t logicalStart = 63) const {
        auto dev = std::make_unique<MemoryDev>(sectors);
        // The database starts 2048 sectors before the end and the private header takes the last
        // sector, so sectors must exceed 2048.
        const std::uint64_t config = sectors - 2048;
        const Data head = PrivHead(guid, "Group", logicalStart, config);
        std::copy(head.begin(), head.end(), dev->Sector(sectors - 1));
        const Data area = Area();  // what fits in the 2048 sectors before the last
        // copy_n stops at 2047 sectors, so a large area never overwrites the header in the last
        // sector.
        std::copy_n(area.begin(), std::min<std::size_t>(area.size(), 2047 * 512), dev->Sector(config));
        // Sets the type byte (offset 4) of the first entry in the partition table at offset 446 of
        // sector 0.
        dev->Sector(0)[446 + 4] = 0x42;
        return dev;
    }

private:
    void Append(SectorBuilder& b) { AppendTo(blocks, b.Vector()); }

    // Every block appended so far, 128 bytes each, in order.
    std::vector<std::uint8_t> blocks;
    std::uint32_t groups = 0;
    std::uint32_t next = 4;
    std::uint64_t ids = 0;
};

}  // namespace testkit
