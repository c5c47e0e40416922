#pragma once
// Where the window goes: 7 pixels from the screen edge and from the panel, in the corner
// next to the panel. The panel's edge is read from the work area (the screen less the space
// panels reserve): the side on which the work area falls short of the screen. A screen
// without a panel counts as a panel at the bottom of thickness 0.
#include <optional>

namespace VL::Chimebox {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }    // one past the last column
    int bottom() const { return y + height; }  // one past the last row
};

class Desktop {
public:
    enum Edge { Left = 1, Right = 2, Top = 3, Bottom = 4 };
    static constexpr int kMargin = 7;

    // `workArea` empty: it could not be read; the whole screen counts as the work area, so the
    // window still lands on the screen instead of above and left of it.
    Desktop(int width, int height, const ScreenRect& screen, const std::optional<ScreenRect>& workArea);
    virtual ~Desktop() = default;

    int x() const { return _x; }
    int y() const { return _y; }
    Edge edge() const { return _edge; }
    int thickness() const { return _thickness; }
    int screenWidth() const { return _screenWidth; }
    int screenHeight() const { return _screenHeight; }

private:
    int _screenHeight;
    int _screenWidth;
    int _y = 0;
    int _x = 0;
    int _thickness = 0;
    Edge _edge = Bottom;
};

}  // namespace VL::Chimebox
