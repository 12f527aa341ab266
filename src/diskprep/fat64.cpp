// The raw exFAT writer and its format export.
#include "diskprep/fat64.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/exfat_probe.h"
#include "diskprep/exfat_volume.h"
#include "diskprep/format_context.h"
#include "diskprep/format_error_table.h"
#include "diskprep/scoped_file.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace {

constexpr double PROGRESS_ENTRIES_END = 95.0;
constexpr double PROGRESS_CATALOGUE_END = 99.0;
constexpr uint8_t ENTRY_10MS_INCREMENT = 50;
constexpr uint32_t DIR_ENTRY_SET_BYTES = 3 * EXFAT_DIR_ENTRY_BYTES;  // names of up to 15 characters
constexpr uint32_t FAT_END_OF_CHAIN = 0xFFFFFFFFu;
constexpr uint32_t FAT_MEDIA_ENTRY = 0xFFFFFFF8u;

std::u16string ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string fmt3(const char* f, uint32_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, unsigned(n));
    return buf;
}

uint64_t clusters_of(uint64_t bytes) { return (bytes + EXFAT_CLUSTER_BYTES - 1) / EXFAT_CLUSTER_BYTES; }

// Reads a whole small file; false when it cannot be opened or read.
bool read_small_file(const std::string& path, uint32_t maxBytes, std::vector<uint8_t>* out, bool* openFailed) {
    *openFailed = false;
    ScopedFile f;
    if (!f.open(path.c_str(), ZUL_READ, 0)) {
        *openFailed = true;
        return false;
    }
    std::vector<uint8_t> data(maxBytes);
    uint32_t done = 0;
    if (ZUL_ReadFile(f.get(), data.data(), maxBytes, &done) != 0) return false;
    data.resize(done);
    out->swap(data);
    return true;
}

// A directory being filled with entry sets, one cluster in memory at a time; a full cluster
// is written out before the next one is begun.
class DirWriter {
public:
    DirWriter(ExfatVolume* v, const EXFAT_LAYOUT& l, PageBuffer* buf, uint32_t firstCluster, uint32_t clusters)
        : v_(v), l_(l), buf_(buf), first_(firstCluster), clusters_(clusters) {
        zero_buffer(buf_);
    }
    bool add(const std::vector<uint8_t>& set) {
        if (used_ + set.size() > EXFAT_CLUSTER_BYTES) {
            if (!write_current() || cur_ + 1 >= clusters_) return false;
            ++cur_;
            used_ = 0;
            zero_buffer(buf_);
        }
        std::memcpy(buf_->get() + used_, set.data(), set.size());
        used_ += uint32_t(set.size());
        return true;
    }
    // Writes the sectors of the current cluster that hold entries (at least one).
    bool write_current() {
        const uint32_t s = l_.bytesPerSector;
        const uint64_t bytes = used_ ? (uint64_t(used_) + s - 1) / s * s : s;
        return v_->write_at(l_.cluster_byte(first_ + cur_), buf_->get(), bytes);
    }

private:
    ExfatVolume* v_;
    const EXFAT_LAYOUT& l_;
    PageBuffer* buf_;
    uint32_t first_, clusters_;
    uint32_t cur_ = 0;
    uint32_t used_ = 0;
};

class CFat64Writer {
public:
    explicit CFat64Writer(FAT64_JOB& job) : job_(job), diskPath_(job.disk) {}
    bool run();

private:
    bool cancelled() const { return job_.cancel && job_.cancel->load(); }
    // A format stops describing files when cancelled. A repair rebuilds the whole tree: stopped
    // half way it would leave recordings that the index describes without a directory entry.
    bool stop_describing() const { return !job_.repair && cancelled(); }
    void set_progress(double p) {
        if (job_.progress) job_.progress->store(p);
    }
    double progress() const { return job_.progress ? job_.progress->load() : 0.0; }
    bool load_data_files();
    void read_previous_label();
    bool build_boot_region(PageBuffer* region);
    bool write_fat(PageBuffer* cluster);
    bool write_bitmap_and_upcase(PageBuffer* cluster);
    bool write_root(PageBuffer* sector);
    bool Fat64_InitializeStorageMedia(PageBuffer* cluster);
    bool describe_package(uint32_t package, uint32_t dirCluster, uint32_t dirClusters, PageBuffer* cluster,
                          PageBuffer* scratch);
    bool write_index_contents(uint32_t files, uint32_t cluster0, uint32_t cluster1, PageBuffer* scratch);
    bool restore_index_copy_on_volume(uint32_t package, uint32_t files, uint32_t cluster0, uint32_t cluster1,
                                      PageBuffer* scratch);
    bool describe_catalogue_files(DirWriter* recordDir, PageBuffer* scratch);
    bool Fat64_BuildIndexFile();
    bool verify_boot_regions(const PageBuffer& written);
    std::vector<uint8_t> entry_set(const std::string& name, bool dir, uint32_t first, uint64_t size) const {
        return exfat_build_entry_set(ascii16(name), dir, first, size, times_, upcaseMap_);
    }

    FAT64_JOB& job_;
    std::string diskPath_;
    char letter_ = 0;
    bool rawCatalogue_ = false;  // no driver mounts the volume in between: write the catalogue raw
    EXFAT_LAYOUT layout_;
    ZUL_FILE raw_ = ZUL_INVALID_FILE;
    std::unique_ptr<ExfatVolume> volume_;
    std::unique_ptr<CClusterBitmap> bitmap_;
    std::vector<uint8_t> bootCode_, upcase_;
    std::vector<uint16_t> upcaseMap_;
    std::u16string label_;
    EXFAT_ENTRY_TIMES times_;
    int64_t now_ = 0;
    std::vector<uint32_t> packageDirCluster_;
    std::vector<uint32_t> packageDirClusters_;
    bool catalogueDone_ = false;
    double progressAtEntries_ = 0.0;
};

bool CFat64Writer::load_data_files() {
    const char* dp = diskPath_.c_str();
    std::string path = fat64_data_file("BootCode.dat");
    bool openFailed = false;
    if (path.empty() || !read_small_file(path, EXFAT_BOOT_CODE_BYTES, &bootCode_, &openFailed) ||
        bootCode_.size() < EXFAT_BOOT_CODE_BYTES) {
        LOG_ERROR("<%s [%d] %s>,CreateFile open BootCode.dat failed, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    path = fat64_data_file("UpCase.dat");
    if (path.empty() || !read_small_file(path, EXFAT_UPCASE_FILE_MAX, &upcase_, &openFailed)) {
        if (path.empty() || openFailed)
            LOG_ERROR("<%s [%d] %s>,CreateFile open UpCase.dat Failed, diskpath=%s, GetLastError=%u.", dp,
                      ZUL_GetSystemLastError());
        else
            LOG_ERROR("<%s [%d] %s>,Read File UpCase.dat Failed, diskpath=%s, GetLastError=%u.", dp,
                      ZUL_GetSystemLastError());
        return false;
    }
    // The up-case entry states the recommended table's length and checksum: any other file
    // would make a volume whose table contradicts its entry.
    if (upcase_.size() != EXFAT_UPCASE_TABLE_BYTES ||
        exfat_table_checksum(upcase_.data(), upcase_.size()) != EXFAT_UPCASE_TABLE_CHECKSUM ||
        !exfat_expand_upcase(upcase_.data(), upcase_.size(), &upcaseMap_)) {
        LOG_ERROR("<%s [%d] %s>,Read File UpCase.dat Failed, diskpath=%s, %u bytes, not the recommended up-case "
                  "table.",
                  dp, unsigned(upcase_.size()));
        return false;
    }
    return true;
}

// The label the volume had, where the system keeps none: the label entry of an exFAT root
// directory found through the old boot sector, or at the root position of the new layout.
void CFat64Writer::read_previous_label() {
    const uint32_t s = layout_.bytesPerSector;
    PageBuffer sector(4096);
    if (!sector.get() || !volume_->read_at(0, sector.get(), s)) return;
    const EXFAT_BOOT_SECTOR* bs = reinterpret_cast<const EXFAT_BOOT_SECTOR*>(sector.get());
    uint64_t rootByte = layout_.cluster_byte(layout_.rootCluster);
    if (std::memcmp(bs->fileSystemName, "EXFAT   ", 8) == 0 && bs->bytesPerSectorShift >= 9 &&
        bs->bytesPerSectorShift <= 12 && bs->sectorsPerClusterShift <= 25 - bs->bytesPerSectorShift &&
        bs->firstClusterOfRootDirectory >= 2 && bs->firstClusterOfRootDirectory < bs->clusterCount + 2 &&
        (1u << bs->bytesPerSectorShift) == s) {
        rootByte = (uint64_t(bs->clusterHeapOffset) +
                    (uint64_t(bs->firstClusterOfRootDirectory) - 2) * (1ull << bs->sectorsPerClusterShift)) *
                   s;
    }
    if (rootByte + 4096 > layout_.volumeLength * s || !volume_->read_at(rootByte, sector.get(), 4096)) return;
    for (uint32_t off = 0; off + EXFAT_DIR_ENTRY_BYTES <= 4096; off += EXFAT_DIR_ENTRY_BYTES) {
        const uint8_t type = sector.get()[off];
        if (type == 0) break;
        if (type != EXFAT_ENTRY_LABEL) continue;
        EXFAT_LABEL_ENTRY e;
        std::memcpy(&e, sector.get() + off, sizeof e);
        for (uint32_t i = 0; i < e.characterCount && i < 11; ++i) label_.push_back(char16_t(e.volumeLabel[i]));
        return;
    }
}

bool CFat64Writer::build_boot_region(PageBuffer* region) {
    const uint32_t s = layout_.bytesPerSector;
    zero_buffer(region);
    uint8_t* p = region->get();
    EXFAT_BOOT_SECTOR bs{};
    bs.jumpBoot[0] = 0xEB;
    bs.jumpBoot[1] = 0x76;
    bs.jumpBoot[2] = 0x90;
    std::memcpy(bs.fileSystemName, "EXFAT   ", 8);
    bs.partitionOffset = layout_.partitionOffset;
    bs.volumeLength = layout_.volumeLength;
    bs.fatOffset = layout_.fatOffset;
    bs.fatLength = layout_.fatLength;
    bs.clusterHeapOffset = layout_.clusterHeapOffset;
    bs.clusterCount = layout_.clusterCount;
    bs.firstClusterOfRootDirectory = layout_.rootCluster;
    bs.volumeSerialNumber = uint32_t(uint64_t(now_));
    bs.fileSystemRevision = 0x0100;
    bs.volumeFlags = 0;
    uint8_t shift = 0;
    while ((1u << shift) < s) ++shift;
    bs.bytesPerSectorShift = shift;
    shift = 0;
    while ((1u << shift) < layout_.sectorsPerCluster) ++shift;
    bs.sectorsPerClusterShift = shift;
    bs.numberOfFats = 1;
    bs.driveSelect = 0x80;
    bs.percentInUse = 0;
    std::memcpy(bs.bootCode, bootCode_.data(), EXFAT_BOOT_CODE_BYTES);
    bs.bootSignature = 0xAA55;
    std::memcpy(p, &bs, sizeof bs);
    // Extended boot sectors 1 to 8: only their signature in the last four bytes.
    for (uint32_t i = 1; i <= 8; ++i) {
        const uint32_t sig = 0xAA550000u;
        std::memcpy(p + uint64_t(i) * s + s - 4, &sig, 4);
    }
    const uint32_t sum = exfat_boot_checksum(p, s);
    for (uint32_t off = 0; off < s; off += 4) std::memcpy(p + 11ull * s + off, &sum, 4);
    return true;
}

bool CFat64Writer::write_fat(PageBuffer* cluster) {
    const char* dp = diskPath_.c_str();
    const uint32_t s = layout_.bytesPerSector;
    const uint64_t entries = uint64_t(layout_.clusterCount) + 4;
    const uint64_t fatBytes = (entries * 4 + s - 1) / s * s;
    const uint64_t fatStart = uint64_t(layout_.fatOffset) * s;
    const uint32_t B = layout_.bitmapClusters;
    // The FAT is written a cluster-sized piece at a time; only its first entries are not zero.
    for (uint64_t done = 0; done < fatBytes; done += cluster->size()) {
        zero_buffer(cluster);
        uint32_t* e = reinterpret_cast<uint32_t*>(cluster->get());
        const uint64_t firstEntry = done / 4;
        auto put = [&](uint64_t index, uint32_t value) {
            if (index >= firstEntry && index < firstEntry + cluster->size() / 4) e[index - firstEntry] = value;
        };
        put(0, FAT_MEDIA_ENTRY);
        put(1, FAT_END_OF_CHAIN);
        for (uint32_t c = 2; c <= B; ++c) put(c, c + 1);  // the bitmap's chain
        put(B + 1, FAT_END_OF_CHAIN);
        put(layout_.upcaseCluster, FAT_END_OF_CHAIN);
        put(layout_.rootCluster, FAT_END_OF_CHAIN);
        const uint64_t n = std::min<uint64_t>(cluster->size(), fatBytes - done);
        if (!volume_->write_at(fatStart + done, cluster->get(), n)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile pFatable fail, diskpath=%s, GetLastError=%u.", dp,
                      ZUL_GetSystemLastError());
            return false;
        }
    }
    set_progress(7.0);
    zero_buffer(cluster);
    const uint64_t regionBytes = uint64_t(layout_.fatLength) * s;
    if (regionBytes > fatBytes &&
        !volume_->zero_range(fatStart + fatBytes, regionBytes - fatBytes, cluster->get(), uint32_t(cluster->size()))) {
        LOG_ERROR("<%s [%d] %s>,WriteFile pFatable fail, diskpath=%s, GetLastError=%u.", dp, ZUL_GetSystemLastError());
        return false;
    }
    set_progress(8.0);
    return true;
}

bool CFat64Writer::write_bitmap_and_upcase(PageBuffer* cluster) {
    const char* dp = diskPath_.c_str();
    const uint32_t used = layout_.bitmapClusters + 2;  // bitmap, up-case table, root directory
    const uint64_t bitmapBytes = uint64_t(layout_.bitmapClusters) * EXFAT_CLUSTER_BYTES;
    for (uint64_t done = 0; done < bitmapBytes; done += EXFAT_CLUSTER_BYTES) {
        zero_buffer(cluster);
        for (uint32_t bit = 0; bit < used; ++bit) {
            const uint64_t byte = bit / 8;
            if (byte >= done && byte < done + EXFAT_CLUSTER_BYTES) cluster->get()[byte - done] |= uint8_t(1u << (bit % 8));
        }
        if (!volume_->write_at(layout_.cluster_byte(EXFAT_FIRST_CLUSTER) + done, cluster->get(), EXFAT_CLUSTER_BYTES)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile bitmap failed, diskpath=%s, GetLastError=%u.", dp,
                      ZUL_GetSystemLastError());
            return false;
        }
    }
    zero_buffer(cluster);
    std::memcpy(cluster->get(), upcase_.data(), upcase_.size());
    if (!volume_->write_at(layout_.cluster_byte(layout_.upcaseCluster), cluster->get(), EXFAT_CLUSTER_BYTES)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile pDataCluster Failed, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    set_progress(9.0);
    return true;
}

bool CFat64Writer::write_root(PageBuffer* sector) {
    zero_buffer(sector);
    uint8_t* p = sector->get();
    EXFAT_LABEL_ENTRY label{};
    label.entryType = EXFAT_ENTRY_LABEL;
    label.characterCount = uint8_t(label_.size());
    for (size_t i = 0; i < label_.size(); ++i) label.volumeLabel[i] = uint16_t(label_[i]);
    EXFAT_BITMAP_ENTRY bitmap{};
    bitmap.entryType = EXFAT_ENTRY_BITMAP;
    bitmap.firstCluster = EXFAT_FIRST_CLUSTER;
    bitmap.dataLength = layout_.bitmap_bytes();
    EXFAT_UPCASE_ENTRY upcase{};
    upcase.entryType = EXFAT_ENTRY_UPCASE;
    upcase.tableChecksum = EXFAT_UPCASE_TABLE_CHECKSUM;
    upcase.firstCluster = layout_.upcaseCluster;
    upcase.dataLength = EXFAT_UPCASE_TABLE_BYTES;
    std::memcpy(p, &label, 32);
    std::memcpy(p + 32, &bitmap, 32);
    std::memcpy(p + 64, &upcase, 32);
    const std::vector<uint8_t> set = entry_set(DRAVO_RECORD_ROOT, true, layout_.recordDirCluster, EXFAT_CLUSTER_BYTES);
    std::memcpy(p + 96, set.data(), set.size());
    if (!volume_->write_at(layout_.cluster_byte(layout_.rootCluster), p, layout_.bytesPerSector)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile pDataSector Failed diskpath=%s, GetLastError=%u.", diskPath_.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

// Index headers and unused file records of a new package, in both copies. The segment blocks
// stay as the volume held them: nothing reads them before a record update writes them.
bool CFat64Writer::write_index_contents(uint32_t files, uint32_t cluster0, uint32_t cluster1, PageBuffer* scratch) {
    const uint64_t bytes = sizeof(FILE_IDX_HEADER) + uint64_t(files) * sizeof(FILE_IDX_RECORD);
    if (bytes > scratch->size()) return false;
    zero_buffer(scratch);
    FILE_IDX_HEADER header;
    init_file_idx_header(&header, files);
    std::memcpy(scratch->get(), &header, sizeof header);
    for (uint32_t j = 0; j < files; ++j) {
        FILE_IDX_RECORD rec{};
        rec.fileNo = j;
        rec.fileStatus = FILE_STATUS_UNUSED;
        std::memcpy(scratch->get() + file_record_offset(j), &rec, sizeof rec);
    }
    for (uint32_t c : {cluster0, cluster1}) {
        if (!volume_->write_at(layout_.cluster_byte(c), scratch->get(), bytes)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile failed path=%s cluster=%u, GetLastError=%u.", diskPath_.c_str(),
                      unsigned(c), ZUL_GetSystemLastError());
            return false;
        }
    }
    return true;
}

// Repair of a package's two index copies on the volume itself, where no file system gives
// them paths: a copy whose header fails its checksum or names another file count than the
// package's is replaced by the other copy, which is read back and checked after the copy.
// False when both copies are damaged or the restore fails; the sound copy is never written.
bool CFat64Writer::restore_index_copy_on_volume(uint32_t package, uint32_t files, uint32_t cluster0,
                                                uint32_t cluster1, PageBuffer* scratch) {
    const uint64_t size = index_file_size(files);
    auto sound = [&](uint32_t c) {
        FILE_IDX_HEADER h;
        if (!volume_->read_at(layout_.cluster_byte(c), scratch->get(), sizeof h)) return false;
        std::memcpy(&h, scratch->get(), sizeof h);
        return file_idx_header_valid(h) && h.avFiles == files;
    };
    const bool ok0 = sound(cluster0), ok1 = sound(cluster1);
    if (ok0 && ok1) return true;
    const std::string pkg = package_dir_in_root(std::string(1, letter_) + ":/" DRAVO_RECORD_ROOT, package);
    const std::string i0 = index_file_path(pkg, false), i1 = index_file_path(pkg, true);
    if (!ok0 && !ok1) {
        LOG_ERROR("<%s [%d] %s>,RepairFile Fail VerifyPackIdx index_file=%s, index_file_bak=%s both Fail.", i0.c_str(),
                  i1.c_str());
        return false;
    }
    const uint32_t from = ok0 ? cluster0 : cluster1, to = ok0 ? cluster1 : cluster0;
    for (uint64_t done = 0; done < size; done += scratch->size()) {
        const uint64_t n = std::min<uint64_t>(scratch->size(), size - done);
        if (!volume_->read_at(layout_.cluster_byte(from) + done, scratch->get(), n) ||
            !volume_->write_at(layout_.cluster_byte(to) + done, scratch->get(), n)) {
            LOG_ERROR("<%s [%d] %s>,restore index copy Fail, index_file=%s, GetLastError=%u.", (ok0 ? i1 : i0).c_str(),
                      ZUL_GetSystemLastError());
            return false;
        }
    }
    if (!volume_->flush() || !sound(to)) {
        LOG_ERROR("<%s [%d] %s>,restore index copy Fail, index_file=%s does not check after the copy.",
                  (ok0 ? i1 : i0).c_str());
        return false;
    }
    ++job_.copiesRestored;
    LOG_NOTICE("<%s [%d] %s>,restore index copy Success, index_file=%s restored from index_file=%s",
               (ok0 ? i1 : i0).c_str(), (ok0 ? i0 : i1).c_str());
    return true;
}

bool CFat64Writer::describe_package(uint32_t package, uint32_t dirCluster, uint32_t dirClusters, PageBuffer* cluster,
                                    PageBuffer* scratch) {
    const uint32_t files = layout_.files_in_package(package);
    const uint64_t idxSize = index_file_size(files);
    const uint32_t idxClusters = uint32_t(clusters_of(idxSize));
    DirWriter dir(volume_.get(), layout_, cluster, dirCluster, dirClusters);
    auto fail = [&](int which) {
        LOG_ERROR("<%s [%d] %s>,WriteFile hDev failed %d in package=%03u, GetLastError=%u.", which, unsigned(package),
                  ZUL_GetSystemLastError());
        return false;
    };
    const uint32_t idx0 = bitmap_->alloc(idxClusters);
    const uint32_t idx1 = idx0 ? bitmap_->alloc(idxClusters) : 0;
    if (!idx1) return fail(111);
    if (!dir.add(entry_set(DRAVO_INDEX_FILE, false, idx0, idxSize)) ||
        !dir.add(entry_set(DRAVO_INDEX_FILE_BAK, false, idx1, idxSize)))
        return fail(111);
    if (rawCatalogue_) {
        if (!job_.repair && !write_index_contents(files, idx0, idx1, scratch)) return false;
        if (job_.repair && !restore_index_copy_on_volume(package, files, idx0, idx1, scratch)) {
            // The rest of the tree is still rebuilt, so that every other package stays reachable.
            if (job_.packagesFailed++ == 0) job_.firstFailedPackage = int32_t(package);
        }
    }
    const double step = (PROGRESS_ENTRIES_END - progressAtEntries_) / double(layout_.recordFiles);
    for (uint32_t j = 0; j < files; ++j) {
        const uint32_t first = bitmap_->alloc(EXFAT_REC_FILE_CLUSTERS);
        if (!first || !dir.add(entry_set(record_file_name(j), false, first, REC_FILE_SIZE))) return fail(222);
        if (job_.allocatedMb) job_.allocatedMb->fetch_add(REC_FILE_SIZE >> 20);
        set_progress(progress() + step);
        if (stop_describing()) break;
    }
    if (!dir.write_current()) return fail(222);
    return true;
}

// "AllocFiles.des" and "AccessTest", described in the record directory and written through
// the raw device, where no file-system driver mounts the volume to write them.
bool CFat64Writer::describe_catalogue_files(DirWriter* recordDir, PageBuffer* scratch) {
    const char* dp = diskPath_.c_str();
    const uint32_t packages = job_.repair && job_.packagesFailed ? 0 : layout_.packages;
    const uint64_t descSize = job_.repair && job_.packagesFailed ? 0 : alloc_file_size(packages);
    // An empty description file owns no cluster.
    const uint32_t desc = descSize ? bitmap_->alloc(1) : 0;
    const uint32_t probe = desc || !descSize ? bitmap_->alloc(1) : 0;
    if (!probe) {
        LOG_ERROR("<%s [%d] %s>,CreateFile open fail path=%s/%s/%s, no free cluster.", dp, DRAVO_RECORD_ROOT,
                  DRAVO_ALLOC_FILE);
        return false;
    }
    zero_buffer(scratch);
    if (descSize) {
        ALLOC_HEADER header{};
        header.uPackageCount = packages;
        header.formatTime = ZUL_Time();
        std::memcpy(scratch->get(), &header, sizeof header);
        for (uint32_t p = 0; p < packages; ++p) {
            PACKAGE_INFO info{uint16_t(p), uint16_t(layout_.files_in_package(p))};
            std::memcpy(scratch->get() + sizeof header + p * sizeof info, &info, sizeof info);
        }
    }
    if (descSize && !volume_->write_at(layout_.cluster_byte(desc), scratch->get(), descSize)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile failed path=%s/%s/%s, GetLastError=%u.", dp, DRAVO_RECORD_ROOT,
                  DRAVO_ALLOC_FILE, ZUL_GetSystemLastError());
        return false;
    }
    zero_buffer(scratch);
    if (!volume_->write_at(layout_.cluster_byte(probe), scratch->get(), ACCESS_TEST_FILE_SIZE)) {
        LOG_ERROR("<%s [%d] %s>,CreateFile Open fail path=%s/%s/%s, GetLastError=%u.", dp, DRAVO_RECORD_ROOT,
                  DRAVO_ACCESS_TEST_FILE, ZUL_GetSystemLastError());
        return false;
    }
    if (!recordDir->add(entry_set(DRAVO_ALLOC_FILE, false, desc, descSize)) ||
        !recordDir->add(entry_set(DRAVO_ACCESS_TEST_FILE, false, probe, ACCESS_TEST_FILE_SIZE)) ||
        !recordDir->write_current()) {
        LOG_ERROR("<%s [%d] %s>,WriteFile hDev fail pDataSector 222, GetLastError=%u.", ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

bool CFat64Writer::Fat64_InitializeStorageMedia(PageBuffer* cluster) {
    LOG_TRACE("<%s [%d] %s>,Entering Fat64_IntializeStorageMedia");
    PageBuffer recordDirBuf(EXFAT_CLUSTER_BYTES);
    PageBuffer scratch(EXFAT_CLUSTER_BYTES);
    try {
        packageDirCluster_.assign(layout_.packages, 0);
        packageDirClusters_.assign(layout_.packages, 0);
    } catch (...) {
        LOG_ERROR("<%s [%d] %s>,alloc packageSize or clusterNo or pDataSector return NULL, not enough memory.");
        return false;
    }
    if (!recordDirBuf.get() || !scratch.get()) {
        LOG_ERROR("<%s [%d] %s>,alloc packageSize or clusterNo or pDataSector return NULL, not enough memory.");
        return false;
    }
    DirWriter recordDir(volume_.get(), layout_, &recordDirBuf, layout_.recordDirCluster, 1);
    zero_buffer(cluster);
    for (uint32_t p = 0; p < layout_.packages; ++p) {
        // Entry sets of the index files and record files, rounded up to whole clusters.
        const uint64_t dirBytes = (uint64_t(layout_.files_in_package(p)) + 2) * DIR_ENTRY_SET_BYTES;
        const uint32_t n = uint32_t(clusters_of(dirBytes));
        const uint32_t first = bitmap_->alloc(n);
        bool ok = first != 0;
        for (uint32_t k = 0; ok && k < n; ++k)
            ok = volume_->write_at(layout_.cluster_byte(first + k), cluster->get(), EXFAT_CLUSTER_BYTES);
        if (!ok || !recordDir.add(entry_set(fmt3(DRAVO_PACKAGE_PREFIX "%03u", p), true, first,
                                            uint64_t(n) * EXFAT_CLUSTER_BYTES))) {
            LOG_ERROR("<%s [%d] %s>,WriteFile hDev fail pDataSector 111, GetLastError=%u.", ZUL_GetSystemLastError());
            return false;
        }
        packageDirCluster_[p] = first;
        packageDirClusters_[p] = n;
    }
    if (!recordDir.write_current()) {
        LOG_ERROR("<%s [%d] %s>,WriteFile hDev fail pDataSector 222, GetLastError=%u.", ZUL_GetSystemLastError());
        return false;
    }
    progressAtEntries_ = progress();
    uint32_t described = 0;
    for (uint32_t p = 0; p < layout_.packages && !stop_describing(); ++p) {
        if (!describe_package(p, packageDirCluster_[p], packageDirClusters_[p], cluster, &scratch)) return false;
        ++described;
    }
    if (rawCatalogue_) {
        // A cancelled format leaves no description file: the disk then checks as half baked.
        if (stop_describing()) {
            LOG_NOTICE("<%s [%d] %s>,format of diskpath=%s cancelled after %u packages", diskPath_.c_str(),
                       unsigned(described));
        } else {
            if (!describe_catalogue_files(&recordDir, &scratch)) return false;
            catalogueDone_ = true;
        }
    }
    LOG_TRACE("<%s [%d] %s>,Leaving Fat64_IntializeStorageMedia");
    return true;
}

// The catalogue files through the file system the operating system mounted again.
bool CFat64Writer::Fat64_BuildIndexFile() {
    LOG_TRACE("<%s [%d] %s>,Entering Fat64_BuildIndexFile");
    const std::string recordDir = std::string(1, letter_) + ":/" DRAVO_RECORD_ROOT;
    const std::string descPath = recordDir + "/" DRAVO_ALLOC_FILE;
    const std::string probePath = recordDir + "/" DRAVO_ACCESS_TEST_FILE;
    ScopedFile desc;
    if (!desc.open(descPath.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_SHARE, 0)) {
        LOG_ERROR("<%s [%d] %s>,CreateFile open fail path=%s, GetLastError=%u.", descPath.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    if (!plat_create_presized_file(probePath.c_str(), ACCESS_TEST_FILE_SIZE)) {
        LOG_ERROR("<%s [%d] %s>,CreateFile Open fail path=%s, GetLastError=%u.", probePath.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    ALLOC_HEADER header{};
    header.uPackageCount = layout_.packages;
    header.formatTime = ZUL_Time();
    if (!desc.write_all(&header, sizeof header)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile failed path=%s, GetLastError=%u.", descPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    const double step = (PROGRESS_CATALOGUE_END - progress()) / double(layout_.packages);
    std::vector<uint8_t> records;
    for (uint32_t p = 0; p < layout_.packages; ++p) {
        const uint32_t files = layout_.files_in_package(p);
        PACKAGE_INFO info{uint16_t(p), uint16_t(files)};
        if (!desc.write_all(&info, sizeof info)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile failed path=%s, GetLastError=%u.", descPath.c_str(),
                      ZUL_GetSystemLastError());
            return false;
        }
        if (!job_.repair) {
            const std::string pkg = package_dir_in_root(recordDir, p);
            const std::string i0 = index_file_path(pkg, false), i1 = index_file_path(pkg, true);
            ScopedFile f0, f1;
            if (!f0.open(i0.c_str(), ZUL_READ | ZUL_WRITE | ZUL_SHARE, 0) ||
                !f1.open(i1.c_str(), ZUL_READ | ZUL_WRITE | ZUL_SHARE, 0)) {
                LOG_ERROR("<%s [%d] %s>,CreateFile Open File path=%s or path=%s failed, GetLastError=%u.", i0.c_str(),
                          i1.c_str(), ZUL_GetSystemLastError());
                return false;
            }
            FILE_IDX_HEADER h;
            init_file_idx_header(&h, files);
            try {
                records.assign(size_t(files) * sizeof(FILE_IDX_RECORD), 0);
            } catch (...) {
                return false;
            }
            for (uint32_t j = 0; j < files; ++j) {
                FILE_IDX_RECORD rec{};
                rec.fileNo = j;
                rec.fileStatus = FILE_STATUS_UNUSED;
                std::memcpy(records.data() + size_t(j) * sizeof rec, &rec, sizeof rec);
            }
            for (ScopedFile* f : {&f0, &f1}) {
                const char* path = f == &f0 ? i0.c_str() : i1.c_str();
                if (!f->write_all(&h, sizeof h)) {
                    LOG_ERROR("<%s [%d] %s>,WriteFile failed path=%s, GetLastError=%u.", path, ZUL_GetSystemLastError());
                    return false;
                }
                if (!f->write_all(records.data(), uint32_t(records.size()))) {
                    LOG_ERROR("<%s [%d] %s>,WriteFile FILE_IDX_RECORD failed path=%s, j=%d, GetLastError=%u", path, 0,
                              ZUL_GetSystemLastError());
                    return false;
                }
            }
        }
        set_progress(progress() + step);
    }
    LOG_TRACE("<%s [%d] %s>,Leaving Fat64_BuildIndexFile");
    return true;
}

// Both boot regions read back from the volume: each must be the region written, with its
// checksum sector matching its first eleven sectors.
bool CFat64Writer::verify_boot_regions(const PageBuffer& written) {
    const uint32_t s = layout_.bytesPerSector;
    const uint64_t bytes = uint64_t(EXFAT_BOOT_REGION_SECTORS) * s;
    PageBuffer back{size_t(bytes)};
    if (!back.get()) return false;
    for (uint32_t at : {0u, EXFAT_BOOT_REGION_SECTORS}) {
        uint32_t sum = 0;
        const bool ok = volume_->read_at(uint64_t(at) * s, back.get(), bytes) &&
                        std::memcmp(back.get(), written.get(), size_t(bytes)) == 0 &&
                        (std::memcpy(&sum, back.get() + 11ull * s, 4), sum == exfat_boot_checksum(back.get(), s));
        if (!ok) {
            LOG_ERROR("<%s [%d] %s>,diskpath=%s boot region at sector %u does not read back as written, "
                      "GetLastError=%u.",
                      diskPath_.c_str(), unsigned(at), ZUL_GetSystemLastError());
            return false;
        }
        job_.bootChecksum = sum;
    }
    job_.bootVerified = true;
    LOG_NOTICE("<%s [%d] %s>,diskpath=%s boot region and its backup read back, checksum 0x%08X, %u record files in "
               "%u packages",
               diskPath_.c_str(), unsigned(job_.bootChecksum), unsigned(layout_.recordFiles),
               unsigned(layout_.packages));
    return true;
}

bool CFat64Writer::run() {
    const char* dp = diskPath_.c_str();
    letter_ = char(std::toupper(static_cast<unsigned char>(diskPath_.empty() ? 0 : diskPath_[0])));
    rawCatalogue_ = !plat_raw_volume_remounts();
    job_.rawCatalogue = rawCatalogue_;
    struct Closer {
        ZUL_FILE* h;
        ~Closer() {
            if (*h != ZUL_INVALID_FILE) ZUL_CloseFile(*h);
            *h = ZUL_INVALID_FILE;
        }
    } closer{&raw_};

    // 1. Label, file system name and the time the entries carry.
    std::string fsName, oldLabel;
    uint32_t serial = 0;
    if (!plat_get_volume_info(disk_root(diskPath_).c_str(), &serial, &oldLabel, &fsName)) {
        LOG_WARN("<%s [%d] %s>,GetVolumeInformation error, diskpath=%s, GetLastError=%u.", dp, ZUL_GetSystemLastError());
        fsName = "exFAT";
    }
    std::u16string systemLabel;
    if (plat_get_volume_label_utf16(disk_root(diskPath_).c_str(), &systemLabel)) label_ = systemLabel.substr(0, 11);
    const bool labelFromSystem = !label_.empty();
    now_ = ZUL_Time();
    std::tm local{};
    int offsetMinutes = 0;
    if (local_time_parts(now_, &local, &offsetMinutes)) {
        times_.timestamp = exfat_timestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                           local.tm_min, local.tm_sec);
        times_.utcOffset = exfat_utc_offset_byte(offsetMinutes);
    } else {
        times_.timestamp = exfat_timestamp(1980, 1, 1, 0, 0, 0);
        times_.utcOffset = 0;  // offset not known
    }
    times_.increment10ms = ENTRY_10MS_INCREMENT;

    // Both data files are read before anything is written: without them no volume is begun.
    if (!load_data_files()) return false;

    // 2. The raw volume, refused while mounted anywhere, and its geometry.
    std::string mountPoint;
    if (plat_raw_volume_mount_point(letter_, &mountPoint)) {
        LOG_ERROR("<%s [%d] %s>,diskpath=%s raw volume is mounted at %s, not written", dp, mountPoint.c_str());
        return false;
    }
    if (!LockDisk64(letter_, &raw_)) return false;
    PLAT_RAW_GEOMETRY geometry;
    if (!plat_raw_volume_geometry(raw_, &geometry)) {
        LOG_ERROR("<%s [%d] %s>,DeviceIoControl IOCTL_DISK_GET_DRIVE_GEOMETRY failed, diskpath=%s, GetLastError=%u.",
                  dp, ZUL_GetSystemLastError());
        return false;
    }
    if (job_.repair) {
        // A repair rebuilds the structures over the layout the recordings are in, as the
        // volume itself tells it, never one computed afresh from the device's size.
        ExfatVolume probeVolume(raw_, geometry.sectorSize);
        const EXFAT_PROBE probe =
            probe_record_volume(&probeVolume, geometry.sectorSize, geometry.lengthBytes, geometry.offsetSectors);
        if (probe.verdict != EXFAT_PROBE_RECORD_VOLUME) {
            job_.refused = true;
            LOG_ERROR("<%s [%d] %s>,diskpath=%s not repaired, nothing written: %s", dp, describe_probe(probe).c_str());
            return false;
        }
        layout_ = probe.layout;
        if (probe.layout.volumeMb != probe.deviceMb)
            LOG_WARN("<%s [%d] %s>,diskpath=%s %s", dp, describe_probe(probe).c_str());
        else
            LOG_NOTICE("<%s [%d] %s>,diskpath=%s %s", dp, describe_probe(probe).c_str());
        job_.layoutMb = probe.layout.volumeMb;
        job_.deviceMb = probe.deviceMb;
    } else if (!compute_exfat_layout(geometry.sectorSize, geometry.lengthBytes, geometry.offsetSectors, &layout_)) {
        LOG_ERROR("<%s [%d] %s>,diskpath=%s, partition of %llu bytes with %u-byte sectors holds no record file", dp,
                  (unsigned long long)geometry.lengthBytes, unsigned(geometry.sectorSize));
        return false;
    }
    volume_.reset(new (std::nothrow) ExfatVolume(raw_, layout_.bytesPerSector));
    if (!volume_) return false;
    const uint32_t s = layout_.bytesPerSector;

    // 3. Buffers.
    set_progress(1.0);
    PageBuffer region(size_t(EXFAT_BOOT_REGION_SECTORS) * s);
    if (!region.get()) {
        LOG_ERROR("<%s [%d] %s>,VirtualAlloc MBR return NULL, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    PageBuffer cluster(EXFAT_CLUSTER_BYTES);
    if (!cluster.get()) {
        LOG_ERROR("<%s [%d] %s>,VirtualAlloc pDataCluster return NULL, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    PageBuffer sector(s);
    if (!sector.get()) {
        LOG_ERROR("<%s [%d] %s>,VirtualAlloc pDataSector return NULL, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    if (!labelFromSystem) read_previous_label();

    // 4. Boot regions, the gap up to the FAT, the clusters of the bitmap, up-case table and root.
    build_boot_region(&region);
    for (uint32_t at : {0u, EXFAT_BOOT_REGION_SECTORS}) {
        if (!volume_->write_at(uint64_t(at) * s, region.get(), uint64_t(EXFAT_BOOT_REGION_SECTORS) * s)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile boot region at sector %u failed, diskpath=%s, GetLastError=%u.",
                      unsigned(at), dp, ZUL_GetSystemLastError());
            return false;
        }
    }
    set_progress(5.0);
    zero_buffer(&cluster);
    const uint64_t gapStart = uint64_t(2 * EXFAT_BOOT_REGION_SECTORS) * s;
    const uint64_t gapEnd = uint64_t(layout_.fatOffset) * s;
    if (gapEnd > gapStart && !volume_->zero_range(gapStart, gapEnd - gapStart, cluster.get(), EXFAT_CLUSTER_BYTES)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile pDataSector return FALSE, i=%d, diskpath=%s, GetLastError=%u.",
                  int(2 * EXFAT_BOOT_REGION_SECTORS), dp, ZUL_GetSystemLastError());
        return false;
    }
    set_progress(6.0);
    // The bitmap and up-case clusters are written whole just below; the root is cleared here.
    for (uint32_t c = layout_.rootCluster; c <= layout_.rootCluster; ++c) {
        if (!volume_->write_at(layout_.cluster_byte(c), cluster.get(), EXFAT_CLUSTER_BYTES)) {
            LOG_ERROR("<%s [%d] %s>,WriteFile pDataCluster Failed, diskpath=%s, GetLastError=%u.", dp,
                      ZUL_GetSystemLastError());
            return false;
        }
    }

    // 5. FAT, bitmap, up-case table.
    if (!write_fat(&cluster) || !write_bitmap_and_upcase(&cluster)) return false;

    // 6. This job's cluster allocator, and the root directory.
    bitmap_.reset(new (std::nothrow) CClusterBitmap(volume_.get(), layout_));
    if (!bitmap_ || !bitmap_->init()) {
        LOG_ERROR("<%s [%d] %s>,bitmap::instance()->init fail, diskpath=%s.", dp);
        return false;
    }
    if (!write_root(&sector)) return false;
    set_progress(10.0);

    // 7. The record directory's cluster, then the tree.
    LOG_DEBUG("<%s [%d] %s>,diskpath=%s clusters=%u files=%u packages=%u", dp, unsigned(layout_.clusterCount),
              unsigned(layout_.recordFiles), unsigned(layout_.packages));
    zero_buffer(&cluster);
    const uint32_t recordDir = bitmap_->alloc(1);
    if (recordDir != layout_.recordDirCluster ||
        !volume_->write_at(layout_.cluster_byte(recordDir), cluster.get(), EXFAT_CLUSTER_BYTES)) {
        LOG_ERROR("<%s [%d] %s>,WriteFile pDataCluster Failed, diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    if (!Fat64_InitializeStorageMedia(&cluster)) {
        LOG_ERROR("<%s [%d] %s>,Fat64_InitializeStorageMedia failed on diskpath=%s, GetLastError=%u.", dp,
                  ZUL_GetSystemLastError());
        return false;
    }

    // 8. Bitmap back to the volume, handle closed, then the catalogue files.
    if (!bitmap_->release()) {
        LOG_ERROR("<%s [%d] %s>,WriteFile bitmap failed, diskpath=%s, GetLastError=%u.", dp, ZUL_GetSystemLastError());
        return false;
    }
    if (!volume_->flush()) {
        LOG_ERROR("<%s [%d] %s>,FlushFileBuffers failed, diskpath=%s, GetLastError=%u.", dp, ZUL_GetSystemLastError());
        return false;
    }
    if (!verify_boot_regions(region)) return false;
    ZUL_CloseFile(raw_);
    raw_ = ZUL_INVALID_FILE;
    if (rawCatalogue_) {
        if (!catalogueDone_) {
            LOG_ERROR("<%s [%d] %s>, Fat64_BuildIndexFile failed diskpath=%s, GetLastError=%u", dp,
                      ZUL_GetSystemLastError());
            return false;
        }
        set_progress(PROGRESS_CATALOGUE_END);
        return true;
    }
    if (!Fat64_BuildIndexFile()) {
        LOG_ERROR("<%s [%d] %s>, Fat64_BuildIndexFile failed diskpath=%s, GetLastError=%u", dp,
                  ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

}  // namespace

std::string fat64_data_file(const char* name) {
    for (const std::string& dir : {module_dir(), plat_library_dir()}) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + name;
        if (ZUL_AccessFile(path.c_str(), 0) == 0) return path;
    }
    return std::string();
}

bool FormatFat64FS(FAT64_JOB& job) {
    CFat64Writer writer(job);
    return writer.run();
}

bool FormatFat64FS(FormatCtx* ctx) {
    FAT64_JOB job;
    job.disk = ctx->disk_path;
    job.progress = &ctx->progress;
    job.cancel = &ctx->cancel;
    job.allocatedMb = &ctx->allocated_mb;
    return FormatFat64FS(job);
}

unsigned int FormatThreadProcByFAT64(void* arg) {
    FormatCtx* ctx = static_cast<FormatCtx*>(arg);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,Fail return NULL, pFormatCtx==NULL");
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Enter FormatThreadProcFAT64 diskpath=%s", ctx->disk_path.c_str());
    const bool ok = FormatFat64FS(ctx);
    if (ok)
        LOG_TRACE("<%s [%d] %s>,FormatFat64FS Succeed disk_path=%s, Leaving FormatThreadProcFAT64 success",
                  ctx->disk_path.c_str());
    else
        LOG_ERROR("<%s [%d] %s>,FormatFat64FS Failed disk_path=%s, Leaving FormatThreadProcFAT64 Failed",
                  ctx->disk_path.c_str());
    // Where the volume stays unmounted, nothing else tells a caller how the job ended.
    set_format_error(ctx->disk_path, ok ? DRAVO_DISK_DONE : DRAVO_DISK_FAILED);
    // The claim goes first: a caller that sees 100 may exit the process at once.
    release_disk_job(ctx->disk_path);
    ctx->progress.store(100.0);
    ctx->busy.store(false);
    ZUL_Thread_Exit(0);
    return 0;
}
