#pragma once

#include <cstddef>

namespace ossimar::testing::heap {

/// The bytes that operator new has handed out and not taken back yet.
std::size_t Live();
/// The most that were live at once since the last ResetPeak.
std::size_t Peak();
/// Starts a new peak from what is live now.
void ResetPeak();

}  // namespace ossimar::testing::heap
