/*
 * Checks how storage::NextEwfSegmentName steps a segment name: digits up to 99, then letter pairs
 * from AA, with the case kept, and an empty result for names it cannot step.
 */
#include "storage/image_ewf.h"

#include <gtest/gtest.h>

TEST(ImageEwf, SegmentNamesCountOnAfterNinetyNine) {
    struct Case {
        const char* name;
        const char* next;
    };
    const Case cases[] = {
        {"case.E01", "case.E02"},
        {"case.E09", "case.E10"},
        {"case.E99", "case.EAA"},
        {"case.EAZ", "case.EBA"},
        {"case.e01", "case.e02"},
        {"case.Ex01", "case.Ex02"},
        {"case", ""},
        {"case.E1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::NextEwfSegmentName(c.name), c.next);
    }
}
