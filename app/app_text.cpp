#include "app/app_text.h"

#include <array>
#include <cstdio>

#include "app/translations.h"
#include "support/string_table.h"

namespace app {

QString Text(std::int32_t id) {
    if (auto translated = TranslatedText(id)) return *translated;
    return QString::fromUtf8(LoadText(id));
}

QString FormatByteSize(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (x >= 1024 && unit < kUnits.size() - 1) {
        x /= 1024;
        ++unit;
    }
    const char* format = x < 10 ? "%.3f%s" : x < 100 ? "%.2f%s" : x < 1000 ? "%.1f%s" : "%.0f%s";
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), format, x, kUnits[unit]);
    return QString::fromLatin1(text.data());
}

QString FormatFileTime(std::uint64_t fileTime) {
    constexpr std::uint64_t kTicksPerSecond = 10'000'000;
    // Days from 1601-01-01 to 1970-01-01.
    constexpr std::int64_t kDays1601To1970 = 134'774;
    const std::uint64_t seconds = fileTime / kTicksPerSecond;
    const auto days = static_cast<std::int64_t>(seconds / 86'400) - kDays1601To1970;
    const auto daySeconds = static_cast<int>(seconds % 86'400);
    // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar, eras of 400
    // years).
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1900) return {};
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%04lld-%02lld-%02lld %02d:%02d:%02d",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), daySeconds / 3600, daySeconds / 60 % 60,
                  daySeconds % 60);
    return QString::fromLatin1(text.data());
}

}  // namespace app

#include <QMessageBox>

namespace app {

namespace {
AskHook& AskOverride() {
    static AskHook hook;
    return hook;
}
TellHook& TellOverride() {
    static TellHook hook;
    return hook;
}
}  // namespace

void SetDialogHooks(AskHook ask, TellHook tell) {
    AskOverride() = std::move(ask);
    TellOverride() = std::move(tell);
}

bool Ask(QWidget* parent, const QString& text) {
    if (AskOverride()) return AskOverride()(parent, text);
    return QMessageBox::question(parent, Text(350), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void Tell(QWidget* parent, const QString& text) {
    if (TellOverride()) {
        TellOverride()(parent, text);
        return;
    }
    QMessageBox::information(parent, Text(350), text);
}

}  // namespace app
