#pragma once

namespace preview {
// The size of the card's image, in pixels at device pixel ratio 1: the window's card, the
// checker's cards and the image pipeline that fills them all follow it.

inline constexpr int PREVIEW_WIDTH = 640;
inline constexpr int PREVIEW_HEIGHT = 334;

}  // namespace preview
