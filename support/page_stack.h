// The pages of the main window: the home page at the bottom, one page shown at a time.
// The Qt pages implement IPage; the stack holds them without knowing any toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The message a page receives when it is shown again after the page above it was closed.
inline constexpr std::int32_t kPageReturnedTo = 3891;

class IPage {
public:
    virtual ~IPage() = default;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // Sizes the page to the main window's client area.
    virtual void FitToClientArea() = 0;
    virtual void Notify(std::int32_t message) = 0;
};

class CPageStack {
public:
    // Hides the current top page, fits the new one and puts it on top (shown).
    void PushPage(std::unique_ptr<IPage> page);
    // Destroys the top page and shows the one below it, telling it kPageReturnedTo. The home
    // page is never destroyed this way.
    void Back();
    // Shows the bottom page and destroys every page above it.
    void Home();
    [[nodiscard]] IPage* Top() const { return pages.empty() ? nullptr : pages.back().get(); }
    [[nodiscard]] std::size_t Depth() const { return pages.size(); }

private:
    std::vector<std::unique_ptr<IPage>> pages;
};
