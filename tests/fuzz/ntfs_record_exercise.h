// One NTFS record's bytes (and, from the same bytes, a boot sector and a run list) through
// every reader that takes disk bytes: shared by the libFuzzer target and the replay of
// tests/regress/ntfs in the unit tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_structures.h"
#include "ntfs/ntfs_tree.h"

namespace ntfs_fuzz {

// Builds the directory tree of the 1024-byte records the bytes hold (each numbered by its
// header, so that the input names its own parents: loops, self-parents, files named as folders)
// and checks what every build must give: each record with properties is one node of the tree,
// no node is reached twice, and no file holds other nodes. False when a check fails; a node
// left out of the tree shows as a leak in the sanitizer build.
inline bool ExerciseNtfsTree(std::span<const std::uint8_t> bytes, bool fromRoot) {
    using namespace ntfs;
    RecordGroup group;
    for (std::size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
        const std::uint64_t sector = 1000 + at / 512;
        const auto object = RecordObject::Make(bytes.subspan(at, 1024), sector);
        if (!object || BaseRecordNumber(object->Base()) != 0) continue;
        auto entry = ParseRecordEntry(*object, sector);
        entry->properties = MakeNtfsProperties(*object, sector).properties;
        group.entries.push_back(std::move(entry));
    }
    std::set<const CCommonFileRecordInfo*> made;
    for (const auto& e : group.entries) {
        if (e->properties) made.insert(e.get());
    }
    if (!BuildDirectoryTree(group, MftGeometry{0, 8, 2}, nullptr, fromRoot)) return false;
    std::map<const void*, int> placed;
    std::set<const CFileNode*> seen;
    std::vector<const CFileNode*> stack{group.holder.get()};
    while (!stack.empty()) {
        const CFileNode* node = stack.back();
        stack.pop_back();
        if (!seen.insert(node).second) return false;
        if (node != group.holder.get() && !node->IsFolder() && node->GetFirstChild() != nullptr) return false;
        if (node->GetLink() != nullptr) ++placed[node->GetLink()];
        for (const CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            if (c->GetParent() != node) return false;
            stack.push_back(c);
        }
    }
    if (placed.size() != made.size()) return false;
    for (const auto* e : made) {
        const auto it = placed.find(e);
        if (it == placed.end() || it->second != 1 || e->properties) return false;
    }
    return true;
}

// Runs the bytes through every reader; false when a check handed its buffer back changed.
inline bool ExerciseNtfsRecord(std::span<const std::uint8_t> bytes) {
    using namespace ntfs;
    (void)IsNTFSBootSector(bytes);
    (void)GetRecordBytes(bytes);
    (void)ReadBootSector(bytes);
    (void)IsIndexRecordHeader(bytes);
    (void)IsValidRunList(bytes);
    const VcnRuns runs = DecodeRunList(bytes);
    (void)VcnToLcn(runs, 7);
    (void)LcnToVcn(runs, 7);
    (void)RecordSector(runs, MftGeometry{0, 8, 2}, 3);
    (void)RecordNumberAt(runs, MftGeometry{0, 8, 2}, 100);

    const std::size_t size = bytes.size() >= 4096 ? 4096 : (bytes.size() >= 1024 ? 1024 : bytes.size());
    const std::span<const std::uint8_t> record = bytes.first(size);
    std::vector<std::uint8_t> copy(record.begin(), record.end());
    if (IsValidFileRecord(copy) && !std::equal(copy.begin(), copy.end(), record.begin())) return false;
    if (!std::equal(copy.begin(), copy.end(), record.begin())) return false;
    (void)MetafileNumber(record);
    (void)IsHiddenMetafile(record);
    (void)ReadNtfsVolumeLabel(record);
    (void)SectorsPerClusterFromMft(record);
    const FixedRecord fixed(record);
    const bool treeOk = ExerciseNtfsTree(bytes, true) && ExerciseNtfsTree(bytes, false);
    const auto object = RecordObject::Make(record, 100);
    if (!object) return treeOk;
    for (const std::uint32_t type : {attr::kStandardInformation, attr::kAttributeList, attr::kFileName,
                                     attr::kData, attr::kLoggedUtilityStream}) {
        for (std::size_t n = 0; n < 4; ++n) {
            const auto a = object->FindRecordAttribute(type, n);
            if (!a) break;
            (void)ReadFileName(a->bytes);
            (void)ReadStandardInfo(a->bytes);
            (void)ResidentContent(a->bytes);
            (void)DecodeRunList(RunListBytes(a->bytes));
            if (const auto content = ResidentContent(a->bytes)) (void)AttributeListRecords(*content);
        }
    }
    // The record object's attribute index finds what a walk of the record finds.
    for (std::uint32_t type = 0x10; type <= 0x100; type += 0x10) {
        for (std::size_t n = 0; n < 20; ++n) {
            const auto walked = FindAttribute(object->Base(), type, n);
            const auto indexed = object->FindBaseAttribute(type, n);
            if (walked.has_value() != indexed.has_value()) return false;
            if (!walked) break;
            if (walked->offset != indexed->offset || walked->bytes.data() != indexed->bytes.data() ||
                walked->bytes.size() != indexed->bytes.size()) {
                return false;
            }
        }
    }
    if (IsHiddenMetafile(*object) != IsHiddenMetafile(object->Base())) return false;
    const auto fromBytes = ParseRecordEntry(object->Base(), 100);
    const auto fromObject = ParseRecordEntry(*object, 100);
    if (fromBytes->parentNumber != fromObject->parentNumber ||
        fromBytes->parentSequence != fromObject->parentSequence) {
        return false;
    }
    NtfsPropertiesResult made = MakeNtfsProperties(*object, 100);
    if (made.properties) CompleteSizeFromRuns(*made.properties, 8);
    return treeOk;
}

}  // namespace ntfs_fuzz

