/*
 * Owns the pages as a stack whose top is the one shown; whichever page becomes shown is refitted
 * to the client area first.
 */
#include "support/page_stack.h"

void CPageStack::PushPage(std::unique_ptr<IPage> page) {
    if (!page) return;
    if (IPage* top = Top()) top->Hide();
    page->FitToClientArea();
    page->Show();
    pages.push_back(std::move(page));
}

void CPageStack::Back() {
    // With one page or none Back does nothing, so the home page survives.
    if (pages.size() < 2) return;
    pages.pop_back();
    IPage* top = Top();
    top->FitToClientArea();
    top->Show();
    top->Notify(kPageReturnedTo);
}

void CPageStack::Home() {
    if (pages.empty()) return;
    IPage* home = pages.front().get();
    home->FitToClientArea();
    home->Show();
    // Destroyed from the top down, as Back would.
    while (pages.size() > 1) pages.pop_back();
}
