/*
 * Hands out one function-local static ScanOptions, built with its defaults on the first call.
 */
#include "support/scan_options.h"

ScanOptions& GetScanOptions() {
    static ScanOptions options;
    return options;
}
