// The fixed layout and colours of the window, the progress bar's rules and the hit rule that
// decides whether a press may drag the window (control loop step 4.5).
#include <gtest/gtest.h>

#include "app/controls.h"

namespace kalidor {
namespace {

TEST(Layout, ControlsSitWherePart12PutsThem) {
  struct Expect {
    int id, left, top, width, height;
  };
  const Expect table[] = {{0, 40, 35, 210, 18},   {10, 21, 102, 21, 18}, {11, 50, 102, 21, 18},
                          {12, 166, 102, 21, 18}, {13, 195, 102, 21, 18}, {14, 224, 102, 21, 18},
                          {15, 253, 102, 21, 18}, {20, 41, 60, 208, 8},   {30, 41, 60, 208, 1},
                          {31, 41, 60, 1, 8},     {32, 41, 67, 208, 1},   {33, 248, 60, 1, 8}};
  for (const Expect& e : table) {
    const ControlLayout* c = findControl(e.id);
    ASSERT_NE(c, nullptr) << e.id;
    EXPECT_EQ(c->left, e.left) << e.id;
    EXPECT_EQ(c->top, e.top) << e.id;
    EXPECT_EQ(c->width, e.width) << e.id;
    EXPECT_EQ(c->height, e.height) << e.id;
  }
  EXPECT_EQ(findControl(99), nullptr);
  EXPECT_EQ(windowWidth, 288);
  EXPECT_EQ(windowHeight, 142);
}

TEST(Layout, Colours) {
  EXPECT_EQ(windowColour, 0x232323u);
  EXPECT_EQ(textColour, 0x707070u);
  EXPECT_EQ(barBackground, 0x1C1C1Cu);
  EXPECT_EQ(lineColour, 0x434343u);
}

TEST(ProgressBar, StartsAtRangeZeroToTen) {
  ProgressBar bar;
  EXPECT_EQ(bar.getMaximum(), 10);
  EXPECT_EQ(bar.getPosition(), 0);
}

TEST(ProgressBar, PositionIsClampedIntoTheRange) {
  ProgressBar bar;
  bar.setRange(0, 159);
  bar.setPosition(42);
  EXPECT_EQ(bar.getPosition(), 42);
  bar.setPosition(500);
  EXPECT_EQ(bar.getPosition(), 159);
  bar.setPosition(-3);
  EXPECT_EQ(bar.getPosition(), 0);
  EXPECT_EQ(bar.getMaximum(), 159);
  // A smaller maximum pulls the position in.
  bar.setPosition(150);
  bar.setRange(0, 100);
  EXPECT_EQ(bar.getPosition(), 100);
  EXPECT_EQ(bar.getMaximum(), 100);
}

TEST(ProgressBar, FillWidthIsProportional) {
  ProgressBar bar;
  bar.setRange(0, 159);
  EXPECT_EQ(bar.fillWidth(206), 0);
  bar.setPosition(159);
  EXPECT_EQ(bar.fillWidth(206), 206);
  bar.setPosition(80);
  EXPECT_EQ(bar.fillWidth(206), 80 * 206 / 159);
  bar.setRange(0, 0);
  EXPECT_EQ(bar.fillWidth(206), 0);
}

TEST(HitRule, EveryControlPixelIsAControl) {
  for (const ControlLayout& c : controlLayout)
    for (int y = c.top; y < c.top + c.height; ++y)
      for (int x = c.left; x < c.left + c.width; ++x) ASSERT_NE(controlAtPoint(x, y), noControl) << c.id;
  EXPECT_EQ(controlAtPoint(45, 40), titleId);
  EXPECT_EQ(controlAtPoint(21, 102), closeId);
  EXPECT_EQ(controlAtPoint(273, 119), nextId);
  EXPECT_EQ(controlAtPoint(100, 63), progressId);
  // The lines lie on the bar's outermost pixels: a press there is on a control either way.
  EXPECT_NE(controlAtPoint(41, 60), noControl);
  EXPECT_NE(controlAtPoint(248, 67), noControl);
}

TEST(HitRule, BareBackgroundAndOutside) {
  EXPECT_EQ(controlAtPoint(5, 5), noControl);
  EXPECT_EQ(controlAtPoint(20, 102), noControl);   // just left of close
  EXPECT_EQ(controlAtPoint(42, 102), noControl);   // between close and minimise
  EXPECT_EQ(controlAtPoint(274, 110), noControl);  // just right of next
  EXPECT_EQ(controlAtPoint(100, 59), noControl);   // above the bar
  EXPECT_EQ(controlAtPoint(100, 68), noControl);   // below the bar
  EXPECT_EQ(controlAtPoint(39, 40), noControl);    // left of the title
  EXPECT_EQ(controlAtPoint(287, 141), noControl);
  EXPECT_EQ(controlAtPoint(-1, 10), outsideWindow);
  EXPECT_EQ(controlAtPoint(288, 10), outsideWindow);
  EXPECT_EQ(controlAtPoint(10, 142), outsideWindow);
}

}  // namespace
}  // namespace kalidor
