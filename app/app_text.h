// The numbered texts of the string table as Qt strings, and the byte-size format of the lists.
#pragma once

#include <QString>
#include <cstdint>

#include "support/string_table.h"

namespace app {

// The text of string-table entry id.
QString Text(std::int32_t id);

// A byte count as the lists show it: 1023B, 1.500KB, 10.00KB, 1.000TB, 2048TB.
QString FormatByteSize(std::uint64_t bytes);

// A stored file time (100 ns ticks since 1601) as "%Y-%m-%d %H:%M:%S", its calendar fields as
// they are; empty before the year 1900.
QString FormatFileTime(std::uint64_t fileTime);

}  // namespace app

#include <QStringList>
#include <functional>

class QMessageBox;
class QWidget;

namespace app {

// Questions and notices go through these, so that tests can answer them; by default they are
// message boxes with the product's name as caption.
using AskHook = std::function<bool(QWidget* parent, const QString& text)>;
using TellHook = std::function<void(QWidget* parent, const QString& text)>;
void SetDialogHooks(AskHook ask, TellHook tell);
// Yes/No, No the default.
bool Ask(QWidget* parent, const QString& text);
// The same question under its own caption (the ask hook sees only the text).
bool Ask(QWidget* parent, const QString& caption, const QString& text);
void Tell(QWidget* parent, const QString& text);

// A message with a button per choice (and Close): the index of the button pressed, -1 for
// Close. Tests set a hook that gets the box, not yet shown, and answers in its place.
using ChoiceHook = std::function<int(QMessageBox& box, const QStringList& choices)>;
void SetChoiceHook(ChoiceHook hook);
int Choose(QWidget* parent, const QString& text, const QStringList& choices);

}  // namespace app
