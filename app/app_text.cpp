/*
 * Turns string-table ids into Qt text, preferring the active translation. It also formats byte
 * counts and file times for the lists, and sends every question, notice and choice box through
 * hooks that can be replaced. The hooks live in function-local statics and are empty by default,
 * so each call falls through to a real QMessageBox until a hook is set.
 */
#include "app/app_text.h"

#include <array>
#include <cstdio>

#include "app/translations.h"
#include "support/dos_time.h"
#include "support/string_table.h"

namespace app {

QString Text(std::int32_t id) {
    // A translation for id wins. Without one, the table's bytes are read as UTF-8.
    if (auto translated = TranslatedText(id)) return *translated;
    return QString::fromUtf8(LoadText(id));
}

QString FormatByteSize(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The value is divided by 1024 until it is below 1024 or the unit is TB. Values past TB stay
    // in TB, so 2^51 bytes gives x = 2048 and "2048TB".
    while (x >= 1024 && unit < kUnits.size() - 1) {
        x /= 1024;
        ++unit;
    }
    // The number of decimals shrinks as the integer part grows, keeping about four significant
    // digits. For example, 1536 gives x = 1.5 and "1.500KB", 10240 gives "10.00KB", and 1023 gives
    // "1023B".
    const char* format = x < 10 ? "%.3f%s" : x < 100 ? "%.2f%s" : x < 1000 ? "%.1f%s" : "%.0f%s";
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), format, x, kUnits[unit]);
    return QString::fromLatin1(text.data());
}

QString FormatFileTime(std::uint64_t fileTime) {
    const support::CivilTime t = support::FileTimeToCivil(fileTime);
    // A zero or very early file time gives an empty QString instead of a date.
    if (t.year < 1900) return {};
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.year),
                  t.month, t.day, t.hour, t.minute, t.second);
    return QString::fromLatin1(text.data());
}

}  // namespace app

#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <vector>

namespace app {

namespace {
// A function-local static is made on first use, so the hooks never depend on the order in which
// globals are initialized. An empty std::function means no hook, and the message box is used.
AskHook& AskOverride() {
    static AskHook hook;
    return hook;
}
TellHook& TellOverride() {
    static TellHook hook;
    return hook;
}
ChoiceHook& ChoiceOverride() {
    static ChoiceHook hook;
    return hook;
}
}  // namespace

void SetDialogHooks(AskHook ask, TellHook tell) {
    AskOverride() = std::move(ask);
    TellOverride() = std::move(tell);
}

// With a hook set, the hook's answer is returned and no box is shown. Without one, No is the
// default button.
bool Ask(QWidget* parent, const QString& text) {
    if (AskOverride()) return AskOverride()(parent, text);
    return QMessageBox::question(parent, Text(kStrProductName), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

bool Ask(QWidget* parent, const QString& caption, const QString& text) {
    // The caption is dropped when a hook answers, because the hook's signature takes only the
    // text.
    if (AskOverride()) return AskOverride()(parent, text);
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void SetChoiceHook(ChoiceHook hook) { ChoiceOverride() = std::move(hook); }

int Choose(QWidget* parent, const QString& text, const QStringList& choices) {
    // The box is made and its buttons added before the hook is called. A hook can therefore find
    // the buttons by their object names "choice0", "choice1"… and press one itself.
    QMessageBox box(QMessageBox::Information, Text(kStrProductName), text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("choiceBox"));
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < choices.size(); ++i) {
        QPushButton* b = box.addButton(choices[i], QMessageBox::ActionRole);
        b->setObjectName(QStringLiteral("choice%1").arg(i));
        buttons.push_back(b);
    }
    box.addButton(QMessageBox::Close);
    // The hook's return value replaces the index of the pressed button.
    if (ChoiceOverride()) return ChoiceOverride()(box, choices);
    box.exec();
    const auto it = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    // A button's index is its position in buttons, which matches the order of choices. Close is
    // not in buttons, so pressing it, or closing the box with no button pressed, gives -1.
    return it == buttons.end() ? -1 : static_cast<int>(it - buttons.begin());
}

void Tell(QWidget* parent, const QString& text) {
    // With a hook set, no box is shown.
    if (TellOverride()) {
        TellOverride()(parent, text);
        return;
    }
    QMessageBox::information(parent, Text(kStrProductName), text);
}

}  // namespace app
