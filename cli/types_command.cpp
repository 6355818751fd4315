/*
 * Lists the choices that --type accepts, each with its extension mask, and then every type found
 * by content, group by group, from the shared raw type table. The two lists go to standard output,
 * and the command always returns kExitOk.
 */
#include "cli/types_command.h"

#include <cstdio>

#include "cli/commands.h"
#include "volume/whole_device_job.h"
#include "model/search.h"
#include "support/utf16.h"

namespace cli {

int Types() {
    using support::Utf16ToUtf8;
    std::printf("File type choices of --type (type name: extensions):\n");
    for (const auto& [key, mask] : FileTypeChoices()) {
        // The two all-files keys carry a sort prefix that is not shown.
        const bool allFiles = key.rfind(u".00", 0) == 0 || key.rfind(u".01", 0) == 0;
        std::printf("  %s: %s\n", Utf16ToUtf8(allFiles ? key.substr(3) : key).c_str(), Utf16ToUtf8(mask).c_str());
    }
    std::printf("\nTypes found by content (code, extension, group, description):\n");
    const RawTypeTable& table = RawTypeTable::Get();
    for (std::size_t g = 0; g < RawTypeTable::kGroupCount; ++g) {
        const std::string group = Utf16ToUtf8(table.GroupName(g));
        for (const RawTypeEntry& e : table.Group(g)) {
            // Fixed column widths (code in 3, extension in 5, group in 24) keep the rows aligned;
            // longer values push the later columns to the right.
            std::printf("  %3d  %-5s  %-24s  %s\n", e.code, Utf16ToUtf8(e.extension).c_str(), group.c_str(),
                        Utf16ToUtf8(e.description).c_str());
        }
    }
    return kExitOk;
}

}  // namespace cli
