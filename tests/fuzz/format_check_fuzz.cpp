// libFuzzer target over the format checks of the found-file conditions: the first byte picks
// the format, the rest is the file. Every check must end (a pass, a failure or no check)
// without reading out of bounds, within its inflate budget:
//   ./build/fuzz/tests/fuzz/format_check_fuzz -max_len=65536 tests/raw/samples tests/raw/document-samples
// A seed file is taken as it is, its format picked from its own first bytes.
#include <cstddef>
#include <cstdint>

#include "raw/format_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    raw::FormatCheckLimits limits;
    limits.inflateBytes = 1u << 22;
    limits.progressivePixels = 1u << 22;
    const support::Bytes whole(data, size);
    // Seeds (and inputs) that start with a known header are checked as that format; any other
    // input names its format by its first byte.
    raw::CheckedFormat format = raw::FormatOf("", whole);
    support::Bytes file = whole;
    if (format == raw::CheckedFormat::kNone) {
        format = static_cast<raw::CheckedFormat>(data[0] % 10);
        file = whole.subspan(1);
    }
    const raw::FormatCheckResult r = raw::CheckFormat(format, file, limits);
    if (r.outcome == raw::CheckOutcome::kFailed && r.detail.empty()) __builtin_trap();  // a failure says why
    return 0;
}
