#pragma once

#include <cstddef>

namespace ossimar::testing::heap {

/// The bytes that operator new and libcrypto have been handed and not
/// given back yet.
std::size_t Live();
/// Whether libcrypto's allocations are counted too: it takes the counting
/// functions only before its first allocation, which a library's own
/// initialiser may make first.
bool CountsLibcrypto();
/// The most that were live at once since the last ResetPeak.
std::size_t Peak();
/// Starts a new peak from what is live now.
void ResetPeak();

}  // namespace ossimar::testing::heap
