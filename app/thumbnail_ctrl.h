// The thumbnail mode of a file list: a grid of 157 x 118 cells over the same list model, whose
// pictures one worker thread reads and decodes from a locked queue of requests.
#pragma once

#include <QHash>
#include <QImage>
#include <QListView>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "model/file_node.h"

namespace app {

class FileListModel;

// The worker and its request queue. Requests carry the generation of the rows they were made
// for, so that a result for rows since replaced is dropped.
class ThumbThreadCache {
public:
    // Reads a node's bytes (on the worker thread); false when they cannot be read.
    using Reader = std::function<bool(CFileNode* node, std::vector<std::uint8_t>& bytes)>;
    // Receives each result on the worker thread: the scaled picture, or a null image for a
    // failure mark.
    using Done = std::function<void(int index, std::uint64_t generation, QImage picture)>;

    ThumbThreadCache(Reader reader, Done done);
    // Stops the worker (see Stop).
    ~ThumbThreadCache();

    // Queues (index, node) for the current generation unless it is already queued.
    void Request(int index, CFileNode* node);
    // Forgets the requests not yet taken (the worker keeps the one it is decoding).
    void DropQueued();
    // New rows: every queued request is dropped and the generation moves on.
    std::uint64_t NewGeneration();
    [[nodiscard]] std::uint64_t Generation() const;
    [[nodiscard]] std::size_t Queued() const;
    // Sets the stop flag, so that no further request is taken, wakes the worker and waits
    // for it to end. Idempotent.
    void Stop();
    [[nodiscard]] bool Finished() const;

    ThumbThreadCache(const ThumbThreadCache&) = delete;
    ThumbThreadCache& operator=(const ThumbThreadCache&) = delete;

private:
    struct Pending {
        int index;
        CFileNode* node;
        std::uint64_t generation;
    };
    void Run();

    Reader reader;
    Done done;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Pending> queue;
    std::unordered_set<int> queued;
    std::uint64_t generation = 0;
    bool stop = false;
    bool finished = false;
    std::thread worker;  // last: it starts once the rest is made
};

// The thumbnail cell's size, and the room its picture gets above the 25-pixel caption.
inline constexpr int kThumbCellWidth = 157;
inline constexpr int kThumbCellHeight = 118;
inline constexpr int kThumbCaptionHeight = 25;

// Decodes bytes as a picture scaled to fit 157 x 93 (its natural size when smaller); a null
// image when they do not decode.
QImage DecodeThumbnail(const std::vector<std::uint8_t>& bytes);

class DRThumbnailCtrl : public QListView {
    Q_OBJECT
public:
    DRThumbnailCtrl(FileListModel* model, ThumbThreadCache::Reader reader, QWidget* parent = nullptr);
    ~DRThumbnailCtrl() override;

    // What the cache holds for row: nothing yet, a picture, or a failure mark.
    enum class State { kNone, kPicture, kFailed };
    [[nodiscard]] State StateOf(int row) const;
    [[nodiscard]] QImage PictureOf(int row) const { return cache.value(row).picture; }
    // Called while a cell is painted: the row's picture is asked for when it is not cached.
    void Want(int row) const;
    // Stops the worker; the tree may be freed after this returns.
    void StopWorker();
    [[nodiscard]] ThumbThreadCache& Worker() { return *thread; }
    [[nodiscard]] int PicturesShown() const;

signals:
    // Posted by the worker with each result; delivered on the user-interface thread.
    void ThumbnailReady(int index, quint64 generation, QImage picture);

private:
    struct Entry {
        QImage picture;
        bool failed = false;
    };
    // At most this many pictures are kept (about 58 KB each).
    static constexpr qsizetype kMaxCached = 2000;
    void Store(int index, quint64 generation, const QImage& picture);
    void ForgetFarRows();
    void RowsReplaced();

    FileListModel* rows;  // not owned
    std::unique_ptr<ThumbThreadCache> thread;
    QHash<int, Entry> cache;
    mutable QHash<int, bool> asked;
};

}  // namespace app
