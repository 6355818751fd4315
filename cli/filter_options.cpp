/*
 * Turns the command-line filter options into a FoundFileFilter. AddFilterOptions binds the options
 * to a FilterArgs. After parsing, BuildFilter compiles those strings into SearchCriteria: one base
 * criterion for name, case, encryption and type, one per size bound, and one per date range, plus
 * a mask of wanted states. ParseSize and ParseDate do the unit and calendar conversion, with dates
 * becoming 100-nanosecond ticks since 1601-01-01 UTC. ConditionMask stands apart from the filter
 * and turns the --condition words into a bit mask.
 */
#include "cli/filter_options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <ctime>

#include "support/utf16.h"
#include "volume/find_condition.h"

namespace cli {

namespace {


// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 11'644'473'600LL;

// Adds one date criterion of the given kind for text of the form FROM..TO; empty text adds nothing
// and succeeds. An open side keeps the widest bound, 0 or all ones. TO is parsed with endOfDay
// set, so "2024-01-01..2024-01-31" takes in the whole of 31 January. On a bad date, error names
// the option and the side that failed.
bool ParseRange(const std::string& text, std::int32_t kind, std::vector<SearchCriteria>& out,
                std::string& error, const char* option) {
    if (text.empty()) return true;
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        error = std::string(option) + " takes FROM..TO (either side may be empty): " + text;
        return false;
    }
    std::string from = text.substr(0, dots);
    std::string to = text.substr(dots + 2);
    // A range entered backwards is the same range (the later date still runs to its day's end).
    if (!from.empty() && !to.empty()) {
        // Both sides are compared as start-of-day ticks. When either fails to parse, no swap
        // happens and the failure is reported below. Example: "2024-03-01..2024-01-01" becomes
        // from 2024-01-01 to the end of 2024-03-01.
        const auto a = ParseDate(from, false);
        const auto b = ParseDate(to, false);
        if (a && b && *a > *b) std::swap(from, to);
    }
    SearchCriteria c;
    c.flags = kCriteriaDate;
    c.dateKind = kind;
    c.dateFrom = 0;
    c.dateTo = ~std::uint64_t{0};
    if (!from.empty()) {
        const auto v = ParseDate(from, false);
        if (!v) {
            error = std::string(option) + ": not a date: " + from;
            return false;
        }
        c.dateFrom = *v;
    }
    if (!to.empty()) {
        const auto v = ParseDate(to, true);
        if (!v) {
            error = std::string(option) + ": not a date: " + to;
            return false;
        }
        c.dateTo = *v;
    }
    c.Prepare();  // a range entered backwards is the same range
    out.push_back(std::move(c));
    return true;
}

}  // namespace

bool FilterArgs::Any() const {
    return !name.empty() || !type.empty() || !minSize.empty() || !maxSize.empty() || !modified.empty() ||
           !created.empty() || !accessed.empty() || !states.empty() || matchCase || noEncrypted;
}

bool FilterArgs::WantsLive() const {
    for (const auto& s : states) {
        if (s == "live") return true;
    }
    return false;
}

// Each option writes straight into a field of args, so args must outlive the parse. --state and
// --condition split on commas and accept only the listed words, so the string comparisons in
// BuildFilter see nothing else.
void AddFilterOptions(CLI::App& cmd, FilterArgs& args) {
    cmd.add_option("--name", args.name, "only files whose name matches (wildcards * and ?)");
    cmd.add_option("--type", args.type, "only files of these extensions: EXT[;EXT...]");
    cmd.add_option("--min-size", args.minSize, "only files of at least this size (K, M, G suffixes)");
    cmd.add_option("--max-size", args.maxSize, "only files of at most this size (K, M, G suffixes)");
    cmd.add_option("--modified", args.modified, "only files modified in FROM..TO (YYYY-MM-DD, UTC)");
    cmd.add_option("--created", args.created, "only files created in FROM..TO");
    cmd.add_option("--accessed", args.accessed, "only files accessed in FROM..TO");
    cmd.add_option("--state", args.states, "only files in this state: deleted, lost, carved, live")
        ->check(CLI::IsMember({"deleted", "lost", "carved", "live"}))
        ->delimiter(',');
    cmd.add_flag("--match-case", args.matchCase, "--name tells upper from lower case");
    cmd.add_flag("--no-encrypted", args.noEncrypted, "leave encrypted files out");
    cmd.add_option("--condition", args.conditions,
                   "only files in this condition: intact, damaged, overwritten, unchecked (reads every "
                   "file to judge it)")
        ->check(CLI::IsMember({"intact", "damaged", "overwritten", "unchecked"}))
        ->delimiter(',');
    cmd.add_flag("--verdicts", args.verdicts,
                 "judge every file's condition (intact, damaged, overwritten, unchecked) and list it");
}

std::uint32_t ConditionMask(const std::vector<std::string>& conditions) {
    std::uint32_t mask = 0;
    for (const std::string& text : conditions) {
        // Words that ParseCondition rejects add no bit.
        if (const auto condition = volume::ParseCondition(text)) mask |= 1U << static_cast<unsigned>(*condition);
    }
    return mask;
}

std::optional<std::uint64_t> ParseSize(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t end = 0;
    double value = 0;
    try {
        // stod skips leading whitespace and accepts forms such as "1.5", "1e3", "inf" and "nan".
        // end marks where the number stopped, and the rest is taken as the unit.
        value = std::stod(text, &end);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The negated test also rejects NaN, for which every comparison is false; infinity is rejected
    // explicitly.
    if (!(value >= 0) || std::isinf(value)) return std::nullopt;
    std::string suffix = text.substr(end);
    // Units are matched without regard to case, so "4k", "4KB" and "4KiB" all mean 4096 bytes.
    // Example: "1.5M" gives 1.5 × 1048576 = 1572864.
    for (auto& ch : suffix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A B suffix or no suffix leaves value in bytes. Any other text after the number, including
    // trailing spaces, makes the whole size invalid.
    if (suffix == "B" || suffix.empty()) {
    } else if (suffix == "K" || suffix == "KB" || suffix == "KIB") {
        value *= 1024.0;
    } else if (suffix == "M" || suffix == "MB" || suffix == "MIB") {
        value *= 1024.0 * 1024.0;
    } else if (suffix == "G" || suffix == "GB" || suffix == "GIB") {
        value *= 1024.0 * 1024.0 * 1024.0;
    } else {
        return std::nullopt;
    }
    // The bound lies just below the uint64 maximum (about 1.845e19), so the cast below is defined.
    // The cast drops any fraction, so "1.5" gives 1.
    if (value > 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> ParseDate(const std::string& text, bool endOfDay) {
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    bool withTime = false;
    // The trailing %c only matches when text follows the seconds, which makes the count 7, so
    // extra text fails the first form. The bare-date form likewise needs exactly 3, so
    // "2024-01-31T12:00" (no seconds) and "2024-01-31x" are both rejected.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &tail) == 6) {
        withTime = true;
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) {
        return std::nullopt;
    }
    // These are coarse range checks; a day past the month's end is caught after timegm. A second
    // of 60 is let through.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm, a POSIX-family extension rather than standard C++, reads tm as UTC, so the machine's
    // time zone plays no part.
    const std::int64_t unix = timegm(&tm);
    // timegm rolls 30 February over into March: such a day does not exist.
    std::tm back{};
    const auto check = static_cast<std::time_t>(unix);
    if (gmtime_r(&check, &back) == nullptr || back.tm_mday != day || back.tm_mon != month - 1) {
        return std::nullopt;
    }
    // Shifts Unix seconds to seconds since 1601-01-01; the year check above already keeps this
    // from going negative for valid dates.
    std::int64_t seconds = unix + kEpochDelta;
    if (seconds < 0) return std::nullopt;
    // File time counts 100-nanosecond ticks. Example: "1970-01-01" gives 11,644,473,600 s ×
    // 10,000,000 = 116,444,736,000,000,000.
    std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * 10'000'000ULL;
    // A bare date used as an upper bound moves to its day's last tick, 863,999,999,999 ticks
    // later; a date with a time stays as given.
    if (endOfDay && !withTime) ticks += 86'400ULL * 10'000'000ULL - 1;
    return ticks;
}

// All criteria are built in a local vector and filter is only assigned at the end, so on any error
// filter is left untouched and error names the offending option.
bool BuildFilter(const FilterArgs& args, FoundFileFilter& filter, std::string& error) {
    std::vector<SearchCriteria> criteria;
    SearchCriteria base;
    // The base criterion is always added; with no --name it matches every name through "*".
    base.nameText = support::Utf8ToUtf16(args.name.empty() ? "*" : args.name);
    if (args.matchCase || args.noEncrypted) base.flags |= kCriteriaOther;
    base.matchCase = args.matchCase;
    base.includeEncrypted = !args.noEncrypted;
    if (!args.type.empty()) {
        std::string mask;
        std::size_t start = 0;
        // Splits on ';', gives every item without a leading '.' or '*' a dot, and drops empty
        // items: "jpg;.png;;*.tif" becomes ".jpg;.png;*.tif". The <= test lets a trailing empty
        // item be read before the npos break ends the loop.
        while (start <= args.type.size()) {
            const std::size_t semi = args.type.find(';', start);
            std::string item = args.type.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
            if (!item.empty() && item[0] != '.' && item[0] != '*') item = "." + item;
            if (!item.empty()) mask += (mask.empty() ? "" : ";") + item;
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        base.flags |= kCriteriaType;
        base.typeMask = support::Utf8ToUtf16(mask);
        base.typeName = base.typeMask;
    }
    if (!base.Prepare()) {
        error = "--name holds a character no name may hold (\\ / : \" < > |): " + args.name;
        return false;
    }
    criteria.push_back(std::move(base));
    // The minimum and maximum become separate size criteria, kSizeBiggerThan and kSizeSmallerThan,
    // each holding its parsed byte count.
    for (const auto& [text, kind, option] :
         {std::tuple{args.minSize, kSizeBiggerThan, "--min-size"}, std::tuple{args.maxSize, kSizeSmallerThan, "--max-size"}}) {
        if (text.empty()) continue;
        const auto bytes = ParseSize(text);
        if (!bytes) {
            error = std::string(option) + ": not a size: " + text;
            return false;
        }
        SearchCriteria c;
        c.flags = kCriteriaSize;
        c.sizeKind = kind;
        c.sizeBound = *bytes;
        c.Prepare();
        criteria.push_back(std::move(c));
    }
    // The || chain stops at the first malformed range and leaves that range's message in error.
    if (!ParseRange(args.modified, kDateModified, criteria, error, "--modified") ||
        !ParseRange(args.created, kDateCreated, criteria, error, "--created") ||
        !ParseRange(args.accessed, kDateAccessed, criteria, error, "--accessed")) {
        return false;
    }
    std::uint32_t stateMask = 0;
    // Each state word sets its own bit; with no --state the mask stays 0.
    for (const auto& s : args.states) {
        if (s == "deleted") stateMask |= FoundFileFilter::kWantDeleted;
        if (s == "lost") stateMask |= FoundFileFilter::kWantLost;
        if (s == "carved") stateMask |= FoundFileFilter::kWantCarved;
        if (s == "live") stateMask |= FoundFileFilter::kWantLive;
    }
    // filter is reset before the criteria are moved in, so nothing from an earlier build remains.
    filter = FoundFileFilter();
    for (SearchCriteria& c : criteria) filter.AddCriteria(std::move(c));
    filter.WantStates(stateMask);
    return true;
}

}  // namespace cli
