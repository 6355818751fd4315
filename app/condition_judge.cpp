/*
 * Judges file rows on a single std::thread started in the constructor. Request replaces the queue
 * under the mutex and wakes the worker. Run takes one node at a time, judges it against the
 * live-cluster index and posts the result back through a queued invokeMethod, so Deliver fills the
 * hashes and emits Judged on the object's own thread. Stop sets both the locked stop flag and the
 * atomic cancel, so an idle wait and a judgement in progress both end, and then joins.
 */
#include "app/condition_judge.h"

#include "volume/content_name.h"

#include <QColor>
#include <QMetaObject>
#include <QPalette>

#include "app/app_text.h"
#include "app/file_list_model.h"
#include "support/string_table.h"

namespace app {

ConditionJudge::ConditionJudge(std::shared_ptr<IStorageDev> device, CFileNode* root,
                               std::shared_ptr<const volume::CLiveClusterIndex> live, QObject* parent)
    : QObject(parent), device(std::move(device)), root(root), live(std::move(live)),
      worker([this] { Run(); }) {}

ConditionJudge::~ConditionJudge() { Stop(); }

void ConditionJudge::Request(const std::vector<CFileNode*>& rows) {
    std::lock_guard<std::mutex> guard(lock);
    // Clearing drops the rows of the previous folder that were not reached yet. Null entries,
    // folders and nodes already judged are skipped, but a node listed twice in rows is queued
    // twice.
    queue.clear();
    for (CFileNode* node : rows) {
        if (node != nullptr && !node->IsFolder() && !verdicts.contains(node)) queue.push_back(node);
    }
    wake.notify_one();
}

const volume::ConditionVerdict* ConditionJudge::VerdictOf(const CFileNode* node) const {
    // The pointer points into the hash, so it should not be kept across a later Deliver, which
    // inserts into that hash.
    const auto it = verdicts.constFind(node);
    return it != verdicts.constEnd() ? &*it : nullptr;
}

void ConditionJudge::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        queue.clear();
    }
    // cancel is set outside the lock. JudgeFind sees it through options.cancel and can stop the
    // file it is judging now.
    cancel.store(true);
    wake.notify_one();
    // Joining makes Stop wait until Run has returned. A second call finds the thread no longer
    // joinable and returns.
    if (worker.joinable()) worker.join();
}

void ConditionJudge::Run() {
    // A local copy lets the index built on demand below stay on the worker thread. It is built at
    // most once per worker.
    std::shared_ptr<const volume::CLiveClusterIndex> index = live;
    volume::JudgeOptions options;
    options.cancel = &cancel;
    while (true) {
        CFileNode* node = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stop || !queue.empty(); });
            if (stop) return;
            node = queue.front();
            queue.pop_front();
        }
        // A tree that kept its live files (a whole-device scan's) is mapped once, here.
        if (index == nullptr) index = std::make_shared<volume::CLiveClusterIndex>(root);
        volume::ConditionVerdict verdict = volume::JudgeFind(device.get(), node, index.get(), options);
        // After a cancel, the verdict just made is thrown away without being posted.
        if (cancel.load()) return;
        QString contentName = QString::fromStdU16String(volume::ContentNameOf(device.get(), *node));
        // this is the context object, so the lambda runs on this object's thread. Qt does not run
        // it if the object has been destroyed in the meantime.
        QMetaObject::invokeMethod(
            this,
            [this, node, verdict = std::move(verdict), contentName = std::move(contentName)]() mutable {
                Deliver(node, std::move(verdict), std::move(contentName));
            },
            Qt::QueuedConnection);
    }
}

void ConditionJudge::Deliver(CFileNode* node, volume::ConditionVerdict verdict, QString contentName) {
    verdicts.insert(node, std::move(verdict));
    // An empty content name is not stored. ContentNameOf still returns an empty string for it,
    // through QHash::value.
    if (!contentName.isEmpty()) contentNames.insert(node, std::move(contentName));
    emit Judged(node);
}

QString ConditionName(volume::FindCondition condition) {
    switch (condition) {
    case volume::FindCondition::kIntact:
        return Text(kStrConditionIntact);
    case volume::FindCondition::kDamaged:
        return Text(kStrConditionDamaged);
    case volume::FindCondition::kOverwritten:
        return Text(kStrConditionOverwritten);
    case volume::FindCondition::kUnchecked:
        break;
    }
    // kUnchecked and any value outside the enum's cases share this text.
    return Text(kStrConditionUnchecked);
}

QColor ConditionColour(volume::FindCondition condition, const QPalette& palette) {
    switch (condition) {
    case volume::FindCondition::kIntact:
        return ReadableOn(palette, QColor(0, 128, 0));
    case volume::FindCondition::kDamaged:
        return ReadableOn(palette, QColor(196, 100, 0));
    case volume::FindCondition::kOverwritten:
        return ReadableOn(palette, QColor(200, 30, 30));
    case volume::FindCondition::kUnchecked:
        break;
    }
    // Unchecked rows use the palette's placeholder colour on a dark palette and a fixed grey
    // otherwise.
    return IsDarkPalette(palette) ? palette.color(QPalette::PlaceholderText) : QColor(120, 120, 120);
}

}  // namespace app
