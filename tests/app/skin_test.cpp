// The skin layer on our own bitmaps and a window double: the region runs, the skin
// table, the tiled background and its window procedure, ownership of the bitmaps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/bitmap.h"
#include "app/controls.h"
#include "app/skin.h"
#include "data/builtin.h"

namespace kalidor {
namespace {

constexpr Colour key = 0xFF00FF;

struct FakeSurface : SkinSurface {
  // Returns 7 to be distinct from the 1 of a handled erase and the 0 for a window without a
  // record, so a result tells which procedure answered.
  static intptr_t defaultProc(SkinSurface* w, unsigned, Bitmap*) {
    static_cast<FakeSurface*>(w)->defaultCalls++;
    return 7;
  }
  void setRegion(std::unique_ptr<Region> r, bool) override {
    region = std::move(r);
    regionSets++;
  }
  WindowProc windowProc() const override { return proc; }
  // Returns the procedure it replaces, because the skin layer has to keep that one in its record
  // to pass other messages on.
  WindowProc setWindowProc(WindowProc p) override {
    procSets++;
    WindowProc old = proc;
    proc = p;
    return old;
  }
  void removeClassBackground() override { classBackgroundRemovals++; }
  void invalidate() override { invalidations++; }
  int clientWidth() const override { return width; }
  int clientHeight() const override { return height; }

  std::unique_ptr<Region> region;
  int regionSets = 0;
  WindowProc proc = &FakeSurface::defaultProc;
  int procSets = 0;
  int classBackgroundRemovals = 0;
  int invalidations = 0;
  int defaultCalls = 0;
  int width = 288;
  int height = 142;
};

// A bitmap from rows of characters: '.' is the key colour, anything else a grey.
Bitmap* bitmapFromRows(const std::vector<const char*>& rows) {
  // The first row sets the width, so rows must not be empty and no later row may be shorter than
  // the first.
  const int w = int(std::strlen(rows[0])), h = int(rows.size());
  Bitmap* b = createBitmap(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->setPixel(x, y, rows[size_t(y)][x] == '.' ? key : 0x303030);
  // The caller owns the result and must pass it to deleteBitmap.
  return b;
}

TEST(RegionFromBitmap, LastColumnIsNeverInTheRegionEvenWhenNotKey) {
  Bitmap* b = bitmapFromRows({"..####"});
  auto r = regionFromBitmap(b, 0, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rects.size(), 1u);
  // Rect is left, top, right, bottom with the last two exclusive. Columns 2 to 5 are not key, but
  // the run ends at right = 5 and so covers columns 2 to 4.
  EXPECT_EQ(r->rects[0], (Rect{2, 0, 5, 1}));
  EXPECT_FALSE(r->contains(5, 0));
  deleteBitmap(b);
}

TEST(RegionFromBitmap, AllNonKeyRowGivesOneRunOverColumnsZeroToWMinus2) {
  // The key is taken at (0, 1); row 0 has no key pixel at all.
  Bitmap* b = bitmapFromRows({"#######", ".......", "#######"});
  auto r = regionFromBitmap(b, 0, 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rects.size(), 2u);
  // The row is 7 wide, so leaving out the last column gives right = 6, which covers columns 0 to
  // 5.
  EXPECT_EQ(r->rects[0], (Rect{0, 0, 6, 1}));
  EXPECT_EQ(r->rects[1], (Rect{0, 2, 6, 3}));
  deleteBitmap(b);
}

TEST(RegionFromBitmap, OnePixelKeyGapSplitsARowIntoTwoRuns) {
  Bitmap* b = bitmapFromRows({"........", ".###.##.", "........"});
  auto r = regionFromBitmap(b, 0, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rects.size(), 2u);
  // Columns 1 to 3 and 5 to 6 form the two runs. Column 7 is key anyway, so the rule about the
  // last column plays no part here.
  EXPECT_EQ(r->rects[0], (Rect{1, 1, 4, 2}));
  EXPECT_EQ(r->rects[1], (Rect{5, 1, 7, 2}));
  deleteBitmap(b);
}

TEST(RegionFromBitmap, RunsNeverSpanRowsAndAreMadeRowByRow) {
  Bitmap* b = bitmapFromRows({".....", ".###.", ".#.#.", ".###.", "....."});
  auto r = regionFromBitmap(b, 0, 0);
  ASSERT_TRUE(r);
  // Rows run from top to bottom and runs within a row from left to right. Rows 1 and 3 hold one
  // run each and row 2, with its hole, holds two.
  std::vector<Rect> expected = {{1, 1, 4, 2}, {1, 2, 2, 3}, {3, 2, 4, 3}, {1, 3, 4, 4}};
  EXPECT_EQ(r->rects, expected);
  for (const Rect& q : r->rects) EXPECT_EQ(q.bottom - q.top, 1);
  deleteBitmap(b);
}

TEST(RegionFromBitmap, AllKeyBitmapAndMissingBitmapGiveNoRegion) {
  Bitmap* b = bitmapFromRows({"....", "...."});
  // The result is a null pointer and not an empty region, which is how applySkin can tell that
  // there is nothing to shape the window with.
  EXPECT_FALSE(regionFromBitmap(b, 0, 0));
  EXPECT_FALSE(regionFromBitmap(nullptr, 0, 0));
  // A bitmap of one column: that column is the last, so nothing qualifies.
  Bitmap* c = bitmapFromRows({"#", "#"});
  // Makes (0, 0) the key colour and leaves (0, 1) different from it, so the missing region is due
  // to the last-column rule and not to an all-key picture.
  c->setPixel(0, 0, key);
  EXPECT_FALSE(regionFromBitmap(c, 0, 0));
  deleteBitmap(b);
  deleteBitmap(c);
}

TEST(BuiltinPictures, SkinIsA288By142PaletteImageKeyedAllRound) {
  BuiltinBlob blob = builtinPicture("skin");
  // A PNG signature, the IHDR chunk and its checksum take 33 bytes together, so this keeps the
  // reads at offsets 16 to 25 inside the blob.
  ASSERT_GT(blob.size, 33u);
  // IHDR: width, height, bit depth 8, colour type 3 (palette).
  auto be32 = [&](size_t at) {
    return (uint32_t(blob.data[at]) << 24) | (uint32_t(blob.data[at + 1]) << 16) | (uint32_t(blob.data[at + 2]) << 8) |
           uint32_t(blob.data[at + 3]);
  };
  EXPECT_EQ(be32(16), 288u);
  EXPECT_EQ(be32(20), 142u);
  EXPECT_EQ(blob.data[24], 8);
  EXPECT_EQ(blob.data[25], 3);
  Bitmap* skin = decodePng(blob.data, blob.size);
  ASSERT_NE(skin, nullptr);
  ASSERT_EQ(skin->width, 288);
  ASSERT_EQ(skin->height, 142);
  EXPECT_EQ(skin->pixel(0, 0), key);
  // The whole outer frame must be key. On the right this also means that the column
  // regionFromBitmap leaves out holds nothing visible.
  for (int x = 0; x < 288; ++x) {
    EXPECT_EQ(skin->pixel(x, 0), key);
    EXPECT_EQ(skin->pixel(x, 141), key);
  }
  for (int y = 0; y < 142; ++y) {
    EXPECT_EQ(skin->pixel(0, y), key);
    EXPECT_EQ(skin->pixel(287, y), key);
  }
  // The region spans rows 1 to 140 and columns 1 to 286, and covers every control.
  auto region = regionFromBitmap(skin, 0, 0);
  ASSERT_TRUE(region);
  // The starting values lie outside any possible coordinate of the picture, so the first rectangle
  // replaces all four.
  int minX = 1000, maxX = -1, minY = 1000, maxY = -1;
  for (const Rect& q : region->rects) {
    minX = std::min(minX, q.left);
    // right and bottom are exclusive, hence the 1 taken off to get the last column and row really
    // covered.
    maxX = std::max(maxX, q.right - 1);
    minY = std::min(minY, q.top);
    maxY = std::max(maxY, q.bottom - 1);
  }
  EXPECT_EQ(minX, 1);
  EXPECT_EQ(maxX, 286);
  EXPECT_EQ(minY, 1);
  EXPECT_EQ(maxY, 140);
  // Pixels outside a window's region are neither drawn nor clickable, so a control must lie inside
  // it completely, not just in part.
  for (const ControlLayout& c : controlLayout)
    for (int y = c.top; y < c.top + c.height; ++y)
      for (int x = c.left; x < c.left + c.width; ++x) ASSERT_TRUE(region->contains(x, y)) << c.id;
  deleteBitmap(skin);
}

TEST(BuiltinPictures, SixButtonsAre21By18Rgb) {
  // The size checked below, 21 x 18, is that of the button controls in the layout.
  for (const char* name : {"close", "minimise", "previous", "play", "stop", "next"}) {
    BuiltinBlob blob = builtinPicture(name);
    ASSERT_GT(blob.size, 33u) << name;
    EXPECT_EQ(blob.data[24], 8) << name;
    EXPECT_EQ(blob.data[25], 2) << name;  // truecolour RGB
    Bitmap* b = decodePng(blob.data, blob.size);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->width, 21);
    EXPECT_EQ(b->height, 18);
    deleteBitmap(b);
  }
  // Data without a PNG signature yields a null pointer, so callers have to test the result before
  // using it.
  EXPECT_EQ(decodePng(reinterpret_cast<const unsigned char*>("not a png"), 9), nullptr);
}

TEST(FindSkinRecord, GrowsByOneRecordAndFindsItAgain) {
  SkinTable table;
  FakeSurface a, b;
  // -1 stands for an unknown window, and a lookup without create must not add a record. Records
  // are numbered from 0 here.
  EXPECT_EQ(findSkinRecord(&a, false, table), -1);
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(findSkinRecord(&a, true, table), 0);
  EXPECT_EQ(findSkinRecord(&b, true, table), 1);
  EXPECT_EQ(table.count, 2);
  EXPECT_EQ(findSkinRecord(&a, false, table), 0);
  // Asking to create a record for a known window returns the existing one, so each window keeps a
  // single record.
  EXPECT_EQ(findSkinRecord(&b, true, table), 1);
  EXPECT_EQ(table.count, 2);
  EXPECT_EQ(table.records[1].window, &b);
  EXPECT_EQ(table.records[1].previousProc, nullptr);
  EXPECT_EQ(table.records[1].bitmap, nullptr);
  EXPECT_EQ(table.records[1].ownsBitmap, 0);
}

TEST(FindSkinRecord, CreateDeletesTheOwnedBitmap) {
  SkinTable table;
  FakeSurface a;
  // Live bitmaps are compared with this starting count, so the checks do not depend on what else
  // is alive in the process.
  const int before = liveBitmaps();
  const int index = setSolidBackground(&a, 0x232323, table);
  // setSolidBackground gives 0 for the first record, where setTiledBackground and applySkin give 1
  // for the same one.
  ASSERT_EQ(index, 0);
  EXPECT_EQ(liveBitmaps(), before + 1);
  EXPECT_EQ(table.records[0].ownsBitmap, 1);
  // A lookup without create leaves it; with create it is deleted and the flag cleared.
  EXPECT_EQ(findSkinRecord(&a, false, table), 0);
  EXPECT_EQ(liveBitmaps(), before + 1);
  EXPECT_EQ(findSkinRecord(&a, true, table), 0);
  EXPECT_EQ(liveBitmaps(), before);
  EXPECT_EQ(table.records[0].ownsBitmap, 0);
  EXPECT_EQ(table.records[0].bitmap, nullptr);
}

TEST(SetTiledBackground, SubclassesOnceAndReturnsTheRecordNumber) {
  SkinTable table;
  FakeSurface a;
  Bitmap* one = createBitmap(10, 20);
  Bitmap* two = createBitmap(30, 40);
  // 0 means failure here and success counts from 1. Neither failed call may leave a record behind.
  EXPECT_EQ(setTiledBackground(nullptr, one, true, table), 0);
  EXPECT_EQ(setTiledBackground(&a, nullptr, true, table), 0);
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(setTiledBackground(&a, one, true, table), 1);
  EXPECT_EQ(a.procSets, 1);
  EXPECT_EQ(a.proc, &skinWindowProc);
  EXPECT_EQ(table.records[0].previousProc, &FakeSurface::defaultProc);
  EXPECT_EQ(table.records[0].bitmap, one);
  EXPECT_EQ(table.records[0].bitmapWidth, 10);
  EXPECT_EQ(table.records[0].bitmapHeight, 20);
  EXPECT_EQ(a.classBackgroundRemovals, 1);
  EXPECT_EQ(a.invalidations, 1);
  EXPECT_EQ(setTiledBackground(&a, two, false, table), 1);
  EXPECT_EQ(a.procSets, 1);  // not subclassed again
  // Subclassing twice would store skinWindowProc as its own predecessor, and forwarding a message
  // would then call itself without end. The first procedure must therefore survive a change of
  // bitmap.
  EXPECT_EQ(table.records[0].previousProc, &FakeSurface::defaultProc);
  EXPECT_EQ(table.records[0].bitmap, two);
  EXPECT_EQ(table.records[0].bitmapWidth, 30);
  EXPECT_EQ(a.invalidations, 1);  // no redraw asked
  // A bitmap passed in stays the caller's, which is why the test deletes both itself.
  EXPECT_EQ(table.records[0].ownsBitmap, 0);
  deleteBitmap(one);
  deleteBitmap(two);
}

TEST(SetSolidBackground, OwnsA100By100BitmapOfTheColour) {
  SkinTable table;
  FakeSurface a;
  EXPECT_EQ(setSolidBackground(&a, 0x232323, table), 0);
  const SkinRecord& r = table.records[0];
  ASSERT_NE(r.bitmap, nullptr);
  EXPECT_EQ(r.bitmapWidth, 100);
  EXPECT_EQ(r.bitmapHeight, 100);
  EXPECT_EQ(r.bitmap->pixel(0, 0), 0x232323u);
  EXPECT_EQ(r.bitmap->pixel(99, 99), 0x232323u);
  EXPECT_EQ(setSolidBackground(nullptr, 0x232323, table), 0);
  // The solid bitmap belongs to the table, so it is freed through releaseSkins and not by
  // deleteBitmap.
  releaseSkins(table);
}

TEST(ApplySkin, ShapesTheWindowAndReusesItsRecordDeletingTheOwnedSolid) {
  SkinTable table;
  FakeSurface a;
  const int before = liveBitmaps();
  setSolidBackground(&a, 0x232323, table);
  EXPECT_EQ(liveBitmaps(), before + 1);
  Bitmap* skin = bitmapFromRows({"......", ".####.", ".####.", "......"});
  // Reusing the record deletes the solid bitmap it owned: the count goes down by one for that and
  // up by one for the skin, ending at before + 1.
  EXPECT_EQ(applySkin(&a, skin, 0, 0, table), 1);
  EXPECT_EQ(liveBitmaps(), before + 1);  // the solid one is gone, the skin is there
  EXPECT_EQ(table.count, 1);
  EXPECT_EQ(a.procSets, 1);
  EXPECT_EQ(a.regionSets, 1);
  ASSERT_TRUE(a.region);
  // Two rows of the skin hold non-key pixels, with one run each.
  EXPECT_EQ(a.region->rects.size(), 2u);
  EXPECT_EQ(table.records[0].bitmap, skin);
  EXPECT_EQ(table.records[0].ownsBitmap, 0);
  // A second skin: the same record, no second subclassing, the region replaced.
  Bitmap* second = bitmapFromRows({"....", ".##.", "...."});
  EXPECT_EQ(applySkin(&a, second, 0, 0, table), 1);
  EXPECT_EQ(table.count, 1);
  EXPECT_EQ(a.procSets, 1);
  EXPECT_EQ(a.regionSets, 2);
  EXPECT_EQ(table.records[0].bitmap, second);
  releaseSkins(table);
  EXPECT_EQ(liveBitmaps(), before + 2);  // the skins are the caller's
  deleteBitmap(skin);
  deleteBitmap(second);
}

TEST(ApplySkin, FailsWithoutWindowBitmapOrRegionAndChangesNothing) {
  SkinTable table;
  FakeSurface a;
  Bitmap* allKey = bitmapFromRows({"...", "..."});
  EXPECT_EQ(applySkin(nullptr, allKey, 0, 0, table), 0);
  EXPECT_EQ(applySkin(&a, nullptr, 0, 0, table), 0);
  // An all-key picture gives no region. The table has to stay empty in this case too, so the
  // failure must be found before a record is made.
  EXPECT_EQ(applySkin(&a, allKey, 0, 0, table), 0);
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(a.regionSets, 0);
  EXPECT_EQ(a.procSets, 0);
  deleteBitmap(allKey);
}

TEST(SkinWindowProc, EraseTilesTheBitmapOverALargerClientArea) {
  SkinTable table;
  // A window procedure receives just the window, the message and a bitmap, so it needs the table
  // to be set beforehand to find the record.
  setSkinProcTable(&table);
  FakeSurface a;
  // 250 x 150 takes three tiles across and two down, with the last column and row of tiles cut to
  // half, so both repetition and clipping are exercised.
  a.width = 250;
  a.height = 150;
  Bitmap* tile = createBitmap(100, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) tile->setPixel(x, y, Colour(x << 8 | y));
  ASSERT_EQ(setTiledBackground(&a, tile, false, table), 1);
  Bitmap* canvas = createBitmap(250, 150);
  EXPECT_EQ(a.proc(&a, wmEraseBackground, canvas), 1);
  for (int y = 0; y < 150; y += 7)
    for (int x = 0; x < 250; x += 3) ASSERT_EQ(canvas->pixel(x, y), Colour((x % 100) << 8 | (y % 100))) << x << "," << y;
  // Other messages go to the previous procedure.
  EXPECT_EQ(a.proc(&a, wmPaint, canvas), 7);
  EXPECT_EQ(a.defaultCalls, 1);
  EXPECT_TRUE(table.sharedDcCreated);
  // A window without a record gets the default handling (0).
  FakeSurface stranger;
  // With no record there is no previous procedure to call, so the answer is 0 and not the 7 of the
  // window's own default.
  EXPECT_EQ(skinWindowProc(&stranger, wmEraseBackground, canvas), 0);
  releaseSkins(table);
  EXPECT_FALSE(table.sharedDcCreated);
  // The table is local to this test, so the pointer to it must be withdrawn before it goes out of
  // scope.
  setSkinProcTable(nullptr);
  deleteBitmap(canvas);
  deleteBitmap(tile);
}

TEST(ReleaseSkins, DeletesOnlyOwnedBitmaps) {
  SkinTable table;
  FakeSurface a, b;
  Bitmap* mine = createBitmap(5, 5);
  // Counted after the caller's bitmap was made, so the one extra below is the solid bitmap alone.
  const int before = liveBitmaps();
  setSolidBackground(&a, 0x101010, table);
  setTiledBackground(&b, mine, false, table);
  EXPECT_EQ(liveBitmaps(), before + 1);
  releaseSkins(table);
  EXPECT_EQ(liveBitmaps(), before);
  EXPECT_EQ(table.records[0].ownsBitmap, 0);
  // Releasing leaves a bitmap that is not owned in its record, and the caller still has to delete
  // it.
  EXPECT_EQ(table.records[1].bitmap, mine);
  EXPECT_EQ(table.count, 2);  // records are never removed
  deleteBitmap(mine);
}

}  // namespace
}  // namespace kalidor
