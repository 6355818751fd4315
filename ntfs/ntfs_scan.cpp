/*
 * Locates an NTFS volume's $MFT, reads every record in it and builds the volume's directory tree.
 * ScanNtfsVolume starts from the boot sector; ScanFoundNtfsVolume does the same, or else starts
 * from a $MFT record sector known to the scan, assuming 2 sectors per record. Both pass a locator
 * to BuildFromMft, which on a worker finds the MFT, reads the label, runs ReadMft, builds the
 * directory tree and moves its top entries under a new volume root. ReadMft only lays out which
 * sectors each batch needs; ParallelParser's threads read those sectors through one locked device
 * and parse them with ParseRecordBatch. Each item's entries are kept in MFT order and merged at
 * the end.
 */
#include "ntfs/ntfs_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/volume_tree.h"
#include "storage/storage_dev.h"
#include "support/byte_reader.h"
#include "support/checked_math.h"
#include "support/log.h"
#include "support/string_table.h"

namespace ntfs {

namespace {


// Reads sectorsPerRecord sectors; an empty vector means the read failed, which every caller tests.
std::vector<std::uint8_t> ReadRecordAt(const NtfsVolume& v, std::uint64_t sector) {
    std::vector<std::uint8_t> bytes(v.sectorsPerRecord * kSectorSize);
    if (!v.device->ReadSectors(bytes.data(), sector, v.sectorsPerRecord)) return {};
    return bytes;
}

// Appends the runs of every unnamed $DATA of a record (fix-ups applied).
void AppendDataRuns(Bytes record, VcnRuns& runs) {
    // Only non-resident unnamed pieces with a valid header and run list add runs; the result is
    // left unsorted for the caller.
    for (std::size_t n = 0;; ++n) {
        const auto a = FindAttribute(record, attr::kData, n);
        if (!a) return;
        if (IsNamed(a->bytes) || !IsNonResident(a->bytes)) continue;
        const auto h = ReadNonResidentHeader(a->bytes);
        const Bytes list = RunListBytes(a->bytes);
        if (!h || !IsValidRunList(list)) continue;
        const VcnRuns piece = DecodeRunList(list, h->firstVcn);
        runs.insert(runs.end(), piece.begin(), piece.end());
    }
}

// The record numbers an attribute list names, first occurrence kept, at most the cap.
std::vector<std::uint64_t> DistinctRecords(const std::vector<std::uint64_t>& numbers) {
    // Keeps first occurrences in order; duplicates are skipped even at the cap, and the first new
    // number beyond kMaxExtensionRecords ends the list.
    std::vector<std::uint64_t> out;
    for (const std::uint64_t n : numbers) {
        if (std::find(out.begin(), out.end(), n) != out.end()) continue;
        if (out.size() == kMaxExtensionRecords) break;
        out.push_back(n);
    }
    return out;
}

// The content of a base record's $ATTRIBUTE_LIST; empty when there is none or it is unusable.
std::vector<std::uint8_t> AttributeListContent(const NtfsVolume& v, Bytes record) {
    // Resident content is copied directly. Non-resident content must have an allocated size within
    // kMaxAttributeListBytes and an initialized size above 0 and within it. Runs are read into a
    // zeroed buffer until one does not fit, lies beyond the volume or fails to read, and the
    // result is cut to the lesser of the bytes covered and the initialized size.
    const auto a = FindAttribute(record, attr::kAttributeList);
    if (!a) return {};
    if (!IsNonResident(a->bytes)) {
        const auto content = ResidentContent(a->bytes);
        return content ? std::vector<std::uint8_t>(content->begin(), content->end())
                       : std::vector<std::uint8_t>{};
    }
    const auto h = ReadNonResidentHeader(a->bytes);
    if (!h || h->allocatedSize > kMaxAttributeListBytes || h->initializedSize == 0 ||
        h->initializedSize > h->allocatedSize) {
        return {};
    }
    const auto allocated = static_cast<std::size_t>(h->allocatedSize);
    std::vector<std::uint8_t> content(allocated, 0);
    std::size_t filled = 0;
    for (const VcnRun& run : DecodeRunList(RunListBytes(a->bytes))) {
        const std::uint64_t clusterBytes = std::uint64_t{v.sectorsPerCluster} * kSectorSize;
        if (run.count > (allocated - filled) / clusterBytes) break;  // would overflow the array
        const std::uint64_t sectors = run.count * v.sectorsPerCluster;
        // Sparse runs are not read but still advance filled, so they appear as zeros.
        if (run.lcn >= 0) {
            const auto lcn = static_cast<std::uint64_t>(run.lcn);
            // A run starting beyond the volume's clusters ends the reading; the content read so
            // far is kept.
            if (lcn > v.sectorCount / v.sectorsPerCluster) break;
            if (!v.device->ReadSectors(content.data() + filled, v.firstSector + lcn * v.sectorsPerCluster,
                                       sectors)) {
                break;
            }
        }
        filled += static_cast<std::size_t>(sectors * kSectorSize);
    }
    content.resize(std::min<std::size_t>(filled, static_cast<std::size_t>(h->initializedSize)));
    return content;
}

// Without a callback it answers 0.
std::int32_t Stage(IDIRBuildCallback* progress, std::int32_t text, std::uint64_t total) {
    return progress ? progress->BeginStage(progress->LoadText(text), total) : 0;
}

}  // namespace

// The record at the sector must be valid and be the $MFT metafile. Without an attribute list, a
// sectors-per-cluster value derived from the record and at least one run are required. With one,
// extension records are resolved in passes until a pass resolves none: only numbers whose sector
// the runs known so far reach are read, and their runs may bring further numbers within reach.
std::optional<MftLocation> ReadMftRecord(const NtfsVolume& v, std::uint64_t sector) {
    const std::vector<std::uint8_t> bytes = ReadRecordAt(v, sector);
    if (bytes.empty()) return std::nullopt;
    const auto record = RecordObject::Make(bytes, sector);
    if (!record || !IsMetafile(record->Base(), u"$MFT")) return std::nullopt;
    const Bytes base = record->Base();
    MftLocation mft;
    mft.sectorsPerRecord = v.sectorsPerRecord;
    mft.record0Sector = sector;
    AppendDataRuns(base, mft.runs);
    if (!FindAttribute(base, attr::kAttributeList)) {
        mft.derivedSectorsPerCluster = SectorsPerClusterFromMft(base);
        if (mft.derivedSectorsPerCluster == 0 || mft.runs.empty()) return std::nullopt;
        SortByVcn(mft.runs);
        return mft;
    }
    // The $MFT continues in extension records, found through the runs known so far.
    std::vector<std::uint64_t> pending = DistinctRecords(AttributeListRecords(AttributeListContent(v, base)));
    // 0 is the $MFT's own record, already read as the base.
    std::erase(pending, std::uint64_t{0});
    bool progressed = true;
    while (progressed && !pending.empty()) {
        progressed = false;
        SortByVcn(mft.runs);
        for (auto it = pending.begin(); it != pending.end();) {
            const auto at = RecordSector(mft.runs, v.Geometry(), *it);
            if (!at) {
                ++it;
                continue;
            }
            const std::vector<std::uint8_t> ext = ReadRecordAt(v, *at);
            // A number whose sector is reached is removed even when its record is unreadable or
            // invalid, so each one is read at most once.
            if (!ext.empty() && IsValidFileRecord(ext)) {
                const FixedRecord fixed(ext);
                // Only extensions of record 0 add runs; records naming another base are dropped.
                if (BaseRecordNumber(fixed.View()) == 0) AppendDataRuns(fixed.View(), mft.runs);
            }
            it = pending.erase(it);
            progressed = true;
        }
    }
    SortByVcn(mft.runs);
    if (mft.runs.empty()) return std::nullopt;
    return mft;
}

// Tries the $MFT cluster, then the mirror cluster. A cluster whose sector overflows or lies
// outside the volume is skipped; the first valid $MFT record found is used.
std::optional<MftLocation> LocateMft(const NtfsVolume& v, std::uint64_t mftCluster,
                                     std::uint64_t mirrorCluster) {
    for (const std::uint64_t cluster : {mftCluster, mirrorCluster}) {
        std::uint64_t offset = 0;
        if (!support::CheckedMul(cluster, std::uint64_t{v.sectorsPerCluster}, offset) ||
            offset >= v.sectorCount) {
            continue;
        }
        if (auto mft = ReadMftRecord(v, v.firstSector + offset)) return mft;
        LogA2("NTFS: no $MFT record at cluster %llu", static_cast<unsigned long long>(cluster));
    }
    return std::nullopt;
}

std::optional<std::u16string> ReadLabelNearMft(const NtfsVolume& v, const MftLocation& mft) {
    // The label is taken from record 3, located through the MFT's runs.
    const auto sector = RecordSector(mft.runs, v.Geometry(), 3);
    if (!sector) return std::nullopt;
    const std::vector<std::uint8_t> bytes = ReadRecordAt(v, *sector);
    if (bytes.empty()) return std::nullopt;
    return ReadNtfsVolumeLabel(bytes);
}

// Resolves each number in the record's attribute list to a sector through the MFT runs. The
// record's own number and unreachable numbers are left out, and repeated sectors are kept once.
std::vector<std::uint64_t> CollectExtensionRecords(const NtfsVolume& v, Bytes record,
                                                   std::int64_t recordNumber, const VcnRuns& mftRuns) {
    std::vector<std::uint64_t> sectors;
    if (!FindAttribute(record, attr::kAttributeList)) return sectors;
    for (const std::uint64_t n : DistinctRecords(AttributeListRecords(AttributeListContent(v, record)))) {
        if (recordNumber >= 0 && n == static_cast<std::uint64_t>(recordNumber)) continue;
        const auto at = RecordSector(mftRuns, v.Geometry(), n);
        if (!at) continue;
        if (std::find(sectors.begin(), sectors.end(), *at) == sectors.end()) sectors.push_back(*at);
    }
    return sectors;
}

// A record starts only at a sector whose MFT index is a multiple of sectorsPerRecord. E.g. with 2
// sectors per record, indexes 7, 8, 9 skip 7 and parse 8 and 9 as record 4. Extension records and
// hidden metafiles yield no entry; the others get their extensions loaded, properties made and a
// parent filled in when the entry lacks one.
void ParseRecordBatch(const NtfsVolume& v, const MftBatch& batch, const VcnRuns& mftRuns, ParsedEntries& out) {
    const std::size_t r = v.sectorsPerRecord;
    for (std::size_t h = 0; h < batch.count;) {
        if (batch.mftIndex[h] % r != 0) {  // only after a gap in the MFT's VCNs
            ++h;
            continue;
        }
        // A record cut off by the end of the batch gets only the sectors left in it.
        const std::size_t m = std::min(r, batch.count - h);
        const Bytes bytes = Bytes(batch.bytes).subspan(h * kSectorSize, m * kSectorSize);
        const std::uint64_t sector = batch.sector[h];
        const auto recordNumber = static_cast<std::int64_t>(batch.mftIndex[h] / r);
        h += r;
        auto record = RecordObject::Make(bytes, sector);
        if (!record) continue;
        const Bytes base = record->Base();
        // Extension records are not entries of their own; their base records gather them through
        // the attribute list.
        if (IsHiddenMetafile(*record) || support::LeReader(base).U64(rec::kBaseReference) != 0) continue;
        auto entry = ParseRecordEntry(*record, sector);
        entry->recordNumber = recordNumber;
        std::vector<std::uint64_t> ext;
        if (record->FindBaseAttribute(attr::kAttributeList)) ext = CollectExtensionRecords(v, base, recordNumber, mftRuns);
        // With no sectors LoadExtensions returns at once, so a record without an attribute list
        // costs no reads.
        record->LoadExtensions(v.device, ext, v.sectorsPerRecord, recordNumber);
        NtfsPropertiesResult made = MakeNtfsProperties(*record, sector);
        if (made.properties) {
            // Completing before capping means a size computed from the extents is still held to
            // the volume.
            CompleteSizeFromRuns(*made.properties, v.sectorsPerCluster);
            CapSizeToVolume(*made.properties, v.sectorsPerCluster, v.sectorCount);
            if (!ext.empty()) made.properties->SetExtensionRecords(std::move(ext));
            entry->properties = std::move(made.properties);
            if (entry->parentNumber == -1 && made.hasParent &&
                ReferenceNumber(made.reportedParent) >= 0) {
                entry->parentNumber = ReferenceNumber(made.reportedParent);
                entry->parentSequence = ReferenceSequence(made.reportedParent);
            }
        }
        out.push_back(std::move(entry));
    }
}

namespace {

// Serialises the reads of the MFT's reader and its parsers: a device is not shared between
// threads otherwise.
class LockedDevice final : public IStorageDev {
public:
    // Every call takes the one mutex, so reads by the reader thread and by the helpers never reach
    // the wrapped device at the same time.
    explicit LockedDevice(IStorageDev* device) : device(device) {}
    bool ReadSectors(void* buffer, std::uint64_t firstSector, std::uint64_t sectorCount) override {
        const std::lock_guard<std::mutex> hold(lock);
        return device->ReadSectors(buffer, firstSector, sectorCount);
    }
    std::uint64_t GetSectorCount() override {
        const std::lock_guard<std::mutex> hold(lock);
        return device->GetSectorCount();
    }
    std::int32_t GetDeviceType() override {
        const std::lock_guard<std::mutex> hold(lock);
        return device->GetDeviceType();
    }

private:
    IStorageDev* device;
    std::mutex lock;
};

// Batches handed to a parser together: 8 batches of 128 sectors (512 records of 1 KiB). The
// reading thread only lays out where each batch's sectors lie; the thread that parses an item
// reads it first, so that reading is shared out as parsing is.
constexpr std::size_t kBatchesPerItem = 8;
// One read that an item's parser performs into the bytes of one of its batches.
struct PendingRead {
    std::uint8_t* into = nullptr;
    std::uint64_t sector = 0;  // absolute
    std::uint64_t count = 0;
    bool onDisk = false;  // false: the run lies outside the volume, the sectors read as zeros
};
// The reads point into this item's own batches, so an item goes back to spare only after it has
// been parsed; used counts the batches filled, and out receives its entries.
struct WorkItem {
    std::vector<MftBatch> batches = std::vector<MftBatch>(kBatchesPerItem);
    std::vector<PendingRead> reads;
    std::size_t used = 0;
    ParsedEntries* out = nullptr;
};

// Parses the MFT's batches on helper threads while the reading thread reads on; the reading
// thread parses a queued item itself whenever it would otherwise wait for a free one. Without
// helpers (one processor, or no thread could be started) it parses everything itself.
class ParallelParser {
public:
    // Makes helpers + 2 items, which bounds how many batches are in memory at once. If a thread
    // cannot start, the helpers already started keep running and the reading thread parses
    // whatever they do not.
    ParallelParser(const NtfsVolume& v, const VcnRuns& mftRuns, std::size_t helpers) : v(v), mftRuns(mftRuns) {
        for (std::size_t i = 0; i < helpers + 2; ++i) {
            items.push_back(std::make_unique<WorkItem>());
            spare.push_back(items.back().get());
        }
        try {
            for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // fewer helpers: the reading thread parses the rest
        }
    }
    ~ParallelParser() { Stop(); }
    ParallelParser(const ParallelParser&) = delete;
    ParallelParser& operator=(const ParallelParser&) = delete;

    // A free item (emptied), parsing queued ones here until one is free.
    WorkItem* Spare() {
        // When no item is spare, the caller parses queued items itself, and waits on freed only
        // when nothing is queued either.
        std::unique_lock<std::mutex> hold(lock);
        while (spare.empty()) {
            if (queue.empty()) {
                freed.wait(hold);
            } else {
                ParseQueued(hold);
            }
        }
        WorkItem* item = spare.back();
        spare.pop_back();
        item->used = 0;
        item->reads.clear();
        for (MftBatch& b : item->batches) b.count = 0;
        return item;
    }

    void Submit(WorkItem* item) {
        // Without helpers the queue is never used: the item is parsed at once and returned to
        // spare.
        if (threads.empty()) {  // no helper: parse now
            Parse(*item);
            const std::lock_guard<std::mutex> hold(lock);
            spare.push_back(item);
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock);
            queue.push_back(item);
        }
        // Notified after the lock is released, so the woken helper can take the lock at once.
        wake.notify_one();
    }

    // Parses what is still queued, waits for the helpers and stops them; a helper's failure
    // is thrown here.
    void Finish() {
        // Queued items are drained on this thread before Stop joins the helpers, so nothing
        // submitted is dropped. Only the first helper failure is rethrown, here on the reading
        // thread.
        std::unique_lock<std::mutex> hold(lock);
        while (!queue.empty()) ParseQueued(hold);
        hold.unlock();
        Stop();
        if (failure) std::rethrow_exception(failure);
    }

private:
    // Parses the first queued item on this thread (the lock held on entry and on return).
    void ParseQueued(std::unique_lock<std::mutex>& hold) {
        WorkItem* item = queue.front();
        queue.pop_front();
        hold.unlock();
        Parse(*item);
        hold.lock();
        spare.push_back(item);
    }

    // Reads happen on whichever thread parses the item. Reads of runs outside the volume, or reads
    // that fail, leave zeros, and only failures of on-disk reads are logged.
    void Parse(WorkItem& item) {
        for (const PendingRead& r : item.reads) {
            if (!r.onDisk || !v.device->ReadSectors(r.into, r.sector, r.count)) {
                if (r.onDisk) {
                    LogA3("NTFS: cannot read MFT sectors %llu..+%llu", static_cast<unsigned long long>(r.sector),
                          static_cast<unsigned long long>(r.count));
                }
                std::memset(r.into, 0, r.count * kSectorSize);  // zeros fail the record tests
            }
        }
        for (std::size_t i = 0; i < item.used; ++i) ParseRecordBatch(v, item.batches[i], mftRuns, *item.out);
    }

    // Waits until work is queued or stop is set, and exits once stopped with an empty queue. A
    // failed parse stores the first exception and still returns the item to spare and signals
    // freed, so Spare never waits on an item that will not come back.
    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return stop || !queue.empty(); });
            if (queue.empty()) return;  // stopped
            WorkItem* item = queue.front();
            queue.pop_front();
            hold.unlock();
            try {
                Parse(*item);
            } catch (...) {
                hold.lock();
                if (!failure) failure = std::current_exception();
                spare.push_back(item);
                freed.notify_all();
                continue;
            }
            hold.lock();
            spare.push_back(item);
            freed.notify_all();
        }
    }

    // Items still queued are dropped (a cancel); items being parsed are finished first.
    void Stop() {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stop = true;
            queue.clear();
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    }

    // The volume copy whose device is the LockedDevice, so attribute-list and extension reads made
    // during parsing are serialised as well.
    const NtfsVolume& v;
    const VcnRuns& mftRuns;
    std::vector<std::unique_ptr<WorkItem>> items;
    std::mutex lock;
    std::condition_variable wake;   // work queued, or stop
    std::condition_variable freed;  // an item came back
    std::deque<WorkItem*> queue;
    std::vector<WorkItem*> spare;
    bool stop = false;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
};

// Whether two of the MFT's runs (as far as they are read) share a cluster: only then can a
// record's sector come twice.
bool RunsOverlap(const VcnRuns& runs, std::uint64_t p, std::uint64_t budget) {
    // Follows the same budget as ReadMft, so only sectors that are actually read are compared.
    // Each on-disk run becomes a span of volume sectors, and after sorting each span is compared
    // with the one before it. E.g. with 8 sectors per cluster, runs at cluster 100 for 10 and at
    // 105 for 4 give [800,880) and [840,872), which overlap. An overflowing start counts as an
    // overlap.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [first, end) volume sectors
    for (const VcnRun& run : runs) {
        if (budget == 0) break;
        const std::uint64_t runSectors = std::min(run.count, budget / p) * p;
        budget -= runSectors;
        if (run.lcn < 0 || runSectors == 0) continue;
        std::uint64_t first = 0;
        if (!support::CheckedMul(static_cast<std::uint64_t>(run.lcn), p, first)) return true;
        spans.emplace_back(first, first + std::min(runSectors, ~std::uint64_t{0} - first));
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) return true;
    }
    return false;
}

}  // namespace

// Reads every record sector the MFT runs map, within the volume's size, appending parsed entries
// to the group in MFT order; false on cancel.
bool ReadMft(const NtfsVolume& volume, RecordGroup& group, IDIRBuildCallback* progress) {
    const std::uint64_t p = volume.sectorsPerCluster;
    // The MFT cannot be larger than the volume: runs that claim more are read only that far.
    std::uint64_t budget = volume.sectorCount;
    std::uint64_t totalClusters = 0;
    for (const VcnRun& run : group.mft.runs) {
        // The sum of run lengths saturates at the volume's clusters. E.g. with 1000 sectors and 8
        // per cluster, the cap is 125 clusters, and runs of 100 and 50 give 125.
        totalClusters = run.count > budget / p - totalClusters ? budget / p : totalClusters + run.count;
    }
    if (Stage(progress, kStrReadingNtfsMeta, p * totalClusters / kBatchSectors) ==
        kCancelled) {
        return false;
    }
    // A hostile $MFT that maps one cluster twice yields each record once: the sectors of the
    // records accepted are kept (only when two runs overlap).
    const bool mayRepeat = RunsOverlap(group.mft.runs, p, budget);
    // The reservation is capped at 2^22 sectors, however many records the runs claim.
    if (mayRepeat) {
        group.acceptedSectors.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            p * totalClusters / std::max<std::uint32_t>(volume.sectorsPerRecord, 1), 1U << 22)));
    }
    LockedDevice locked(volume.device);
    // Parsers read through this copy, so all their reads pass the lock while the caller's volume
    // is left unchanged.
    NtfsVolume v = volume;
    v.device = &locked;
    const unsigned processors = std::thread::hardware_concurrency();
    // An unknown count (0) or one processor gives no helpers; 8 processors give 3, the most
    // allowed.
    const std::size_t helpers = std::clamp<unsigned>(processors, 1, 4) - 1;
    // A deque keeps references to its elements valid as more are appended, so out pointers held by
    // items still being parsed stay good.
    std::deque<ParsedEntries> parsed;  // one per item, in MFT order
    {
        ParallelParser parser(v, group.mft.runs, helpers);
        WorkItem* item = nullptr;
        std::uint64_t sectorsDone = 0;
        // Each item gets its own slot in submission order, so the merge below follows MFT order
        // whichever thread finishes first.
        auto submit = [&] {
            parsed.emplace_back();
            item->out = &parsed.back();
            parser.Submit(item);
            item = nullptr;
        };
        // Ends the current batch; false on cancel.
        auto endBatch = [&] {
            // Progress is reported in whole batches of sectors. A full item is submitted here, and
            // a cancel ends the reading, with the parser's destructor dropping what is still
            // queued.
            sectorsDone += item->batches[item->used].count;
            ++item->used;
            if (item->used == kBatchesPerItem) submit();
            return progress == nullptr || progress->SetPosition(sectorsDone / kBatchSectors) != kCancelled;
        };
        for (const VcnRun& run : group.mft.runs) {
            if (budget == 0) break;
            // Each run is cut to whole clusters that fit in the budget left.
            const std::uint64_t runSectors = std::min(run.count, budget / p) * p;
            budget -= runSectors;
            std::uint64_t done = 0;
            while (done < runSectors) {
                if (item == nullptr) item = parser.Spare();
                MftBatch& batch = item->batches[item->used];
                // Fills the current batch up to its limit: a batch holding 100 of 128 sectors with
                // 50 of the run left takes 28.
                const std::uint64_t take = std::min<std::uint64_t>(kBatchSectors - batch.count, runSectors - done);
                std::uint8_t* into = batch.bytes.data() + batch.count * kSectorSize;
                const std::uint64_t offset = static_cast<std::uint64_t>(run.lcn) * p + done;  // volume-relative
                // The slice is read only when the cluster is real and the slice lies wholly inside
                // the volume; otherwise its sectors stay zero and are rejected when parsed.
                const bool onDisk = run.lcn >= 0 && static_cast<std::uint64_t>(run.lcn) <= v.sectorCount / p &&
                                    offset <= v.sectorCount && take <= v.sectorCount - offset;
                item->reads.push_back({into, v.firstSector + offset, take, onDisk});
                for (std::uint64_t i = 0; i < take; ++i) {
                    batch.sector[batch.count] = v.firstSector + offset + i;
                    // The sector's place in the MFT: VCN 10 with 8 sectors per cluster, 3 sectors
                    // into the run, gives 83 for the first sector taken.
                    batch.mftIndex[batch.count] = run.vcn * p + done + i;
                    ++batch.count;
                }
                done += take;
                if (batch.count == kBatchSectors && !endBatch()) return false;
            }
        }
        // Closes a last partly filled batch, then hands over an item that never reached
        // kBatchesPerItem.
        if (item != nullptr && item->batches[item->used].count > 0 && !endBatch()) return false;
        if (item != nullptr && item->used > 0) submit();
        parser.Finish();
    }
    std::size_t count = group.entries.size();
    for (const ParsedEntries& entries : parsed) count += entries.size();
    group.entries.reserve(count);
    for (ParsedEntries& entries : parsed) {
        for (auto& e : entries) {
            // When runs overlap, only the first entry seen in MFT order for each record sector is
            // kept.
            if (mayRepeat && !group.acceptedSectors.insert(e->recordSector).second) continue;
            group.entries.push_back(std::move(e));
        }
        // Each item's storage is freed as soon as its entries are moved.
        ParsedEntries().swap(entries);
    }
    return true;
}

}  // namespace ntfs

namespace ntfs {

// The boot sector at firstSector is used when it is valid. Otherwise backups one and eight sectors
// before the device's end are tried, each only when it lies past firstSector and declares a size
// ending exactly where it lies. E.g. with firstSector 2048 and 1000000 device sectors, the copy at
// 999999 must declare 997951.
std::optional<std::vector<std::uint8_t>> FindBootSector(IStorageDev* device, std::uint64_t firstSector) {
    std::vector<std::uint8_t> sector(kSectorSize);
    if (device == nullptr) return std::nullopt;
    if (device->ReadSectors(sector.data(), firstSector, 1) && IsNTFSBootSector(sector)) return sector;
    const std::uint64_t end = device->GetSectorCount();
    for (const std::uint64_t back : {std::uint64_t{1}, std::uint64_t{8}}) {
        if (end < back || end - back <= firstSector) continue;
        // The backup belongs to this volume only when the count it declares ends where it lies
        // (the count leaves the backup out): another volume's backup at the disk's end is not it.
        const auto info = device->ReadSectors(sector.data(), end - back, 1) && IsNTFSBootSector(sector)
                              ? ReadBootSector(sector)
                              : std::nullopt;
        if (info && info->totalSectors == end - back - firstSector) {
            LogA2("NTFS: boot sector at %llu unusable, backup at %llu used",
                  static_cast<unsigned long long>(firstSector), static_cast<unsigned long long>(end - back));
            return sector;
        }
    }
    return std::nullopt;
}

}  // namespace ntfs

namespace {

// Reads the MFT the locator finds and builds the volume's tree under "%d NTFS" (index + 1);
// none when nothing was found or the user cancelled.
template <typename Locate>
CFileSystemNode* BuildFromMft(const ntfs::NtfsVolume& v, Locate&& locate, std::int32_t index,
                              IDIRBuildCallback* progress, const EventPump& pump) {
    // The label is read before the records. The tree built under the group's holder is moved under
    // a new root, an empty root gives none, and the stage ends only on success.
    auto job = [&]() -> CFileSystemNode* {
        const std::optional<ntfs::MftLocation> mft = locate();
        if (!mft) return nullptr;
        ntfs::RecordGroup group;
        group.mft = *mft;
        const auto label = ntfs::ReadLabelNearMft(v, group.mft);
        if (!ntfs::ReadMft(v, group, progress)) return nullptr;
        if (progress != nullptr &&
            progress->BeginStage(progress->LoadText(kStrBuildingNtfsTree), group.entries.size()) == kCancelled) {
            return nullptr;
        }
        if (!ntfs::BuildDirectoryTree(group, v.Geometry(), progress)) return nullptr;
        TreePtr root(ntfs::MakeVolumeRoot(v.firstSector, static_cast<std::int32_t>(v.sectorsPerCluster), index, label));
        // Each child is detached before being appended, so it never has two parents.
        while (CFileNode* child = group.holder->GetFirstChild()) {
            group.holder->RemoveChild(child);
            root->AppendChild(child);
        }
        if (root->GetFirstChild() == nullptr) return nullptr;
        if (progress != nullptr) progress->EndStage();
        return static_cast<CFileSystemNode*>(root.release());
    };
    return BuildTreeOnWorker(job, progress, pump);
}

// The volume a boot sector describes, its size capped by the device.
std::optional<std::pair<ntfs::NtfsVolume, ntfs::BootInfo>> VolumeFromBoot(IStorageDev* device,
                                                                          std::uint64_t firstSector) {
    // The record size is accepted only as a multiple of 512 between 512 and 64 KiB; otherwise 1024
    // is assumed.
    const auto bootSector = ntfs::FindBootSector(device, firstSector);
    if (!bootSector) return std::nullopt;
    const auto boot = ntfs::ReadBootSector(*bootSector);
    if (!boot) return std::nullopt;
    ntfs::NtfsVolume v;
    v.device = device;
    v.firstSector = firstSector;
    v.sectorsPerCluster = boot->sectorsPerCluster;
    const std::uint32_t recordBytes =
        boot->recordBytes >= kSectorSize && boot->recordBytes <= kSectorSize * 128 &&
                boot->recordBytes % kSectorSize == 0
            ? boot->recordBytes
            : 1024;
    v.sectorsPerRecord = recordBytes / kSectorSize;
    // The boot sector's count leaves out the backup boot sector (one volume sector) at the end.
    const std::uint64_t backup = boot->bytesPerSector / kSectorSize;
    v.sectorCount = boot->totalSectors > ~std::uint64_t{0} - backup ? ~std::uint64_t{0} : boot->totalSectors + backup;
    const std::uint64_t deviceSectors = device->GetSectorCount();
    // When the device reports no more sectors than firstSector, the size from the boot sector
    // stands uncapped.
    if (deviceSectors > firstSector) v.sectorCount = std::min(v.sectorCount, deviceSectors - firstSector);
    return std::make_pair(v, *boot);
}

}  // namespace

CFileSystemNode* ScanNtfsVolume(IStorageDev* device, std::uint64_t firstSector,
                                IDIRBuildCallback* progress, const EventPump& pump) {
    if (device == nullptr) return nullptr;
    const auto found = VolumeFromBoot(device, firstSector);
    if (!found) return nullptr;
    const ntfs::NtfsVolume& v = found->first;
    const ntfs::BootInfo& boot = found->second;
    // Index 0, so the root is numbered 1.
    return BuildFromMft(v, [&] { return ntfs::LocateMft(v, boot.mftCluster, boot.mirrorCluster); }, 0, progress,
                        pump);
}

// A readable boot sector is used first. Otherwise the scan's $MFT record sector and sectors per
// cluster are required, 2 sectors per record are assumed, and the size is the scan's, capped by
// the device (0 when the device ends before firstSector).
CFileSystemNode* ScanFoundNtfsVolume(IStorageDev* device, const FoundNtfsVolume& found, IDIRBuildCallback* progress,
                                     const EventPump& pump) {
    if (device == nullptr) return nullptr;
    if (const auto fromBoot = VolumeFromBoot(device, found.firstSector)) {
        const ntfs::NtfsVolume& v = fromBoot->first;
        const ntfs::BootInfo& boot = fromBoot->second;
        return BuildFromMft(v, [&] { return ntfs::LocateMft(v, boot.mftCluster, boot.mirrorCluster); },
                            found.index, progress, pump);
    }
    if (found.mftRecordSector == ntfs::kUnknownSector || found.sectorsPerCluster == 0) return nullptr;
    ntfs::NtfsVolume v;
    v.device = device;
    v.firstSector = found.firstSector;
    v.sectorsPerCluster = found.sectorsPerCluster;
    v.sectorsPerRecord = 2;
    const std::uint64_t deviceSectors = device->GetSectorCount();
    v.sectorCount = deviceSectors > found.firstSector ? std::min(found.sectorCount, deviceSectors - found.firstSector) : 0;
    // Without a boot sector the $MFT is read straight from the sector the scan found, with no
    // mirror to fall back on.
    return BuildFromMft(v, [&] { return ntfs::ReadMftRecord(v, found.mftRecordSector); }, found.index, progress, pump);
}
