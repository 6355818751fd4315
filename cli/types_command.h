#pragma once

namespace cli {

// Lists the type choices of --type and the types found by content.
int Types();

}  // namespace cli
