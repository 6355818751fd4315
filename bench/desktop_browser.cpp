// The desktop browser on a tree of 1,000,000 files (1,000 folders of 1,000 files): the time to
// the first paint of the page, the time to change the listed folder, and the time to sort a
// folder of 100,000 files by name and by size. Prints them; nothing is asserted. Run offscreen: QT_QPA_PLATFORM=offscreen build/release/bench/halyard_browser_bench
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTreeView>
#include <cstdio>
#include <string>

#include "app/file_browser_page.h"
#include "app/folder_tree_model.h"
#include "model/file_node.h"
#include "model/file_properties.h"

namespace {

CFileNode* Node(CFileNode* parent, const std::u16string& name, std::int64_t size, bool folder) {
    auto* p = new CMyFileProperties(name, folder ? kAttrDirectory : 0, 1);
    p->size = size;
    p->validMask = 0xFF;
    p->modificationTime = 133'000'000'000'000'000ULL;
    auto* n = new CFileNode(p);
    parent->AppendChild(n);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    constexpr int kFolders = 1000, kFiles = 1000;
    QElapsedTimer clock;
    clock.start();
    auto* root = new CFileSystemNode(new CMyFileProperties(u"Root", kAttrDirectory));
    for (int f = 0; f < kFolders; ++f) {
        CFileNode* folder = Node(root, u"Folder " + std::u16string(std::to_string(f).begin(), std::to_string(f).end()), 0, true);
        for (int i = 0; i < kFiles; ++i)
            Node(folder, u"IMG_" + std::u16string(std::to_string(i).begin(), std::to_string(i).end()) + u".jpg", 4096 + i, false);
    }
    std::printf("tree of %d files built in %.2f s\n", kFolders * kFiles, static_cast<double>(clock.elapsed()) / 1000);

    clock.restart();
    auto* page = new app::CDRFileBrowserPage(TreePtr(root), app::ScanContext{});
    page->resize(970, 640);
    page->show();
    page->repaint();
    QCoreApplication::processEvents();
    const double firstPaint = static_cast<double>(clock.nsecsElapsed()) / 1e9;

    auto* folders = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    constexpr int kChanges = 20;
    clock.restart();
    for (int c = 0; c < kChanges; ++c) {
        // The volume is the top item; its folders are below it.
        page->PathTree()->setCurrentIndex(folders->index((c * 37 + 500) % kFolders, 0, folders->index(0, 0)));
        page->FileList()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    const double change = static_cast<double>(clock.nsecsElapsed()) / 1e9 / kChanges;
    std::printf("first paint of the browser: %.3f s   (aim: under 0.5 s)\n", firstPaint);
    std::printf("folder change, 1,000 files listed: %.1f ms   (aim: under 50 ms)\n", change * 1000);
    delete page;

    // One folder of 100,000 files, sorted by a click on a column's title.
    auto* flat = new CFileSystemNode(new CMyFileProperties(u"Root", kAttrDirectory));
    CFileNode* big = Node(flat, u"big", 0, true);
    constexpr int kBig = 100000;
    for (int i = 0; i < kBig; ++i) {
        const std::string n = std::to_string((i * 7919) % kBig);
        Node(big, u"IMG_" + std::u16string(n.begin(), n.end()) + u".jpg", 4096 + (i * 31) % 5000, false);
    }
    page = new app::CDRFileBrowserPage(TreePtr(flat), app::ScanContext{});
    page->resize(970, 640);
    page->show();
    folders = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    page->PathTree()->setCurrentIndex(folders->index(0, 0, folders->index(0, 0)));
    QCoreApplication::processEvents();
    for (const int column : {0, 1}) {
        clock.restart();
        page->FileList()->sortByColumn(column, Qt::AscendingOrder);
        page->FileList()->viewport()->repaint();
        QCoreApplication::processEvents();
        std::printf("sort of 100,000 files by %s: %.1f ms   (aim: under 300 ms)\n", column == 0 ? "name" : "size",
                    static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    delete page;
    return 0;
}
