// The conditions of the rows a file list shows (and the names the content of files found by
// content holds), judged on one worker thread: the list asks for
// the rows of the folder it shows (the first rows first), and each verdict comes back on the
// user-interface thread as it is made. A new folder drops what the last one had not reached.
#pragma once

#include <QColor>
#include <QHash>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/file_node.h"
#include "storage/storage_dev.h"
#include "volume/find_condition.h"

class QPalette;

namespace app {

class ConditionJudge : public QObject {
    Q_OBJECT
public:
    // live: the clusters of the live files of the scan (a Deleted Recovery maps them before it
    // leaves them out); none: they are mapped from root's tree on the worker before the first
    // verdict.
    ConditionJudge(std::shared_ptr<IStorageDev> device, CFileNode* root,
                   std::shared_ptr<const volume::CLiveClusterIndex> live, QObject* parent = nullptr);
    ~ConditionJudge() override;

    // Judges the files among rows not judged yet, in the order given, after dropping the
    // requests not yet taken.
    void Request(const std::vector<CFileNode*>& rows);
    // The verdict of node, or none while it is not judged.
    [[nodiscard]] const volume::ConditionVerdict* VerdictOf(const CFileNode* node) const;
    // The name a judged file found by content holds in its metadata (empty for none).
    [[nodiscard]] QString ContentNameOf(const CFileNode* node) const { return contentNames.value(node); }
    // Ends the worker (the file it is judging is cancelled); idempotent. The tree must outlive
    // the worker.
    void Stop();

signals:
    // node's verdict is in (delivered on the user-interface thread).
    void Judged(CFileNode* node);

private:
    void Run();
    void Deliver(CFileNode* node, volume::ConditionVerdict verdict, QString contentName);

    std::shared_ptr<IStorageDev> device;
    CFileNode* root;  // not owned
    std::shared_ptr<const volume::CLiveClusterIndex> live;
    QHash<const CFileNode*, volume::ConditionVerdict> verdicts;  // user-interface thread only
    QHash<const CFileNode*, QString> contentNames;               // the same
    std::mutex lock;
    std::condition_variable wake;
    std::deque<CFileNode*> queue;
    bool stop = false;
    std::atomic<bool> cancel{false};
    std::thread worker;  // last: it starts once the rest is made
};

// The text of a condition as the Condition column shows it.
QString ConditionName(volume::FindCondition condition);
// The colour of a condition's text, readable on the palette's base.
QColor ConditionColour(volume::FindCondition condition, const QPalette& palette);

}  // namespace app
