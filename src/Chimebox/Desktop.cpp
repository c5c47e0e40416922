/*
 * Finds the panel's edge by comparing work area and screen, anchors a corner point beside that
 * edge, then shifts the point by the window's size and the margin to get the top left position.
 * Everything happens in the constructor; the accessors just return the results.
 */
#include "Chimebox/Desktop.h"

namespace VL::Chimebox {

namespace {

Desktop::Edge panelEdge(const ScreenRect& screen, const ScreenRect& work)
{
    // The first side that falls short wins, so with panels on the left and at the bottom the left
    // one counts.
    if (work.x > screen.x) return Desktop::Left;
    if (work.right() < screen.right()) return Desktop::Right;
    if (work.y > screen.y) return Desktop::Top;
    return Desktop::Bottom;
}

}  // namespace

Desktop::Desktop(int width, int height, const ScreenRect& screen, const std::optional<ScreenRect>& workArea)
    : _screenHeight(screen.height), _screenWidth(screen.width)
{
    {
        const ScreenRect& work = workArea ? *workArea : screen;
        _edge = panelEdge(screen, work);
        switch (_edge) {
        case Left:
            _x = work.x;
            _y = screen.bottom();
            _thickness = work.x - screen.x;
            break;
        case Right:
            _x = work.right();
            _y = screen.bottom();
            _thickness = screen.right() - work.right();
            break;
        case Top:
            _x = work.right();
            _y = work.y;
            _thickness = work.y - screen.y;
            break;
        case Bottom:
            _x = work.right();
            _y = work.bottom();
            _thickness = screen.bottom() - work.bottom();
            break;
        }
    }
    // Turns the anchor corner into the window's top left corner. For a 632 x 397 window on a 1920
    // x 1080 screen with a 40 pixel bottom panel, the anchor (1920, 1040) becomes (1281, 636).
    switch (_edge) {
    case Left:
        _x += kMargin;
        _y -= height + kMargin;
        break;
    case Right:
    case Bottom:
        _x -= width + kMargin;
        _y -= height + kMargin;
        break;
    case Top:
        _x -= width + kMargin;
        _y += kMargin;
        break;
    }
}

}  // namespace VL::Chimebox
