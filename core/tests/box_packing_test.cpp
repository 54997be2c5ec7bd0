/*
 * Checks row packing of boxes against a slow reference, then checks the translation of whole point
 * sets built on it. The reference, literal_box_offsets, decides each box's row by trying them all,
 * and get_box_offsets must give the same offsets, down to the bit on random sizes. The packing
 * tests move points in place, so each keeps what it needs of the input beforehand: a copy to
 * measure shifts from, or a flat array packed separately. Random engines have fixed seeds, so a
 * failure repeats with the same standard library.
 */
#include "box_packing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "test_util.hpp"

namespace quorvane {
namespace {

// Row placement written exactly as the rule reads: every row scanned for every box.
std::vector<Vec2> literal_box_offsets(const std::vector<Vec2>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Tallest first. Stability leaves equal heights in ascending index order, which the expected
  // offsets depend on.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a].y > sizes[b].y; });
  std::vector<RowInfo> rows;
  for (const std::size_t k : order) {
    const float w = sizes[k].x, h = sizes[k].y;
    if (rows.empty()) {
      rows.push_back({{k}, w, h});
      continue;
    }
    float width = 0.0f, height = 0.0f;
    for (const auto& row : rows) {
      width = max_num(width, row.width);
      height += row.height;
    }
    // The cost is the square of the longer side. A new row is charged for the whole layout, the
    // widest row against the sum of heights, while an existing row below is charged only for its
    // own width and height.
    float best = max_num(max_num(w, width) * max_num(w, width), (h + height) * (h + height));
    std::size_t chosen = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const float grown = rows[r].width + w, tall = max_num(h, rows[r].height);
      const float cost = max_num(grown * grown, tall * tall);
      // Strictly less, so a tie keeps the new row, or else the earliest row. With a 4x4 row, a 1x1
      // box costs 25 either way (5 wide or 5 tall) and opens a row; the next 1x1 box costs 36 in a
      // new row, 25 in the first and 4 in the second, so it joins the second.
      if (cost < best) {
        best = cost;
        chosen = r;
      }
    }
    if (chosen == rows.size()) {
      rows.push_back({{k}, w, h});
    } else {
      rows[chosen].indices.push_back(k);
      rows[chosen].width += w;
      rows[chosen].height = max_num(h, rows[chosen].height);
    }
  }
  std::vector<Vec2> offsets(sizes.size());
  // Offsets are summed in placement order but stored by input index. Since f32 sums round, another
  // order could change the last bits that the random test compares.
  float y = 0.0f;
  for (const auto& row : rows) {
    float x = 0.0f;
    for (const std::size_t k : row.indices) {
      offsets[k] = {x, y};
      x += sizes[k].x;
    }
    y += row.height;
  }
  return offsets;
}

// The entries of expected follow the input order of sizes, not the order of placement.
struct OffsetsCase {
  const char* name;
  std::vector<Vec2> sizes;
  std::vector<Vec2> expected;
};

TEST(GetBoxOffsets, PlacesExampleBoxes) {
  const std::vector<OffsetsCase> cases = {
      {"tie keeps the new row, then the cheaper row",
       {{4, 4}, {1, 1}, {1, 1}},
       {{0, 0}, {0, 4}, {1, 4}}},
      {"taller box first, wide box opens a row", {{10, 1}, {1, 10}}, {{0, 10}, {0, 0}}},
      {"zero boxes each open a row at the origin",
       {{0, 0}, {0, 0}, {0, 0}},
       {{0, 0}, {0, 0}, {0, 0}}},
      {"equal heights in ascending index order", {{1, 2}, {1, 2}}, {{0, 0}, {1, 0}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_box_offsets(c.sizes), c.expected) << c.name;
}

TEST(GetBoxOffsets, AgreesWithScanningEveryRow) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 120)(random);
    // Few distinct heights make ties, zero sizes make zero-cost rows.
    const int flavour = round % 3;
    std::vector<Vec2> sizes(n);
    for (auto& s : sizes) {
      if (flavour == 0) {
        s = {std::uniform_real_distribution<float>(0, 10)(random),
             std::uniform_real_distribution<float>(0, 10)(random)};
      } else if (flavour == 1) {
        s = {static_cast<float>(random() % 4), static_cast<float>(random() % 3)};
      } else {
        s = {std::exp(std::uniform_real_distribution<float>(-5, 5)(random)),
             std::exp(std::uniform_real_distribution<float>(-5, 5)(random))};
      }
    }
    const auto expected = literal_box_offsets(sizes);
    const auto got = get_box_offsets(sizes);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < n; ++k) {
      // Bits rather than values, so even a zero of the other sign fails.
      ASSERT_EQ(testing::bits(got[k].x), testing::bits(expected[k].x)) << round << " box " << k;
      ASSERT_EQ(testing::bits(got[k].y), testing::bits(expected[k].y)) << round << " box " << k;
    }
  }
}

// A negative width shrinks its row: the second box takes the first row from width 3 to 1, so row
// widths do not only grow and the next box starts at x = 1.
TEST(GetBoxOffsets, NegativeWidthsFollowTheSameRule) {
  const std::vector<Vec2> sizes = {{3, 5}, {-2, 4}, {1, 4}, {-1, 1}, {2, 1}};
  EXPECT_EQ(get_box_offsets(sizes), literal_box_offsets(sizes));
}

TEST(GetBoxOffsets, NanHeightIsAnInternalFailure) {
  EXPECT_ANY_INTERNAL_ERROR(get_box_offsets({{1, 1}, {1, NAN}}));
}

TEST(PackComponents, CellsDoNotOverlapAndKeepTheMargin) {
  std::mt19937 random(3);
  std::vector<std::vector<Vec2>> components(40);
  for (auto& c : components) {
    c.resize(1 + random() % 6);
    const float spread = std::uniform_real_distribution<float>(0.1f, 5.0f)(random);
    for (auto& p : c)
      p = {std::uniform_real_distribution<float>(-spread, spread)(random),
           std::uniform_real_distribution<float>(-spread, spread)(random)};
  }
  const auto before = components;
  pack_components(components);

  struct Box {
    Vec2 low, high;
  };
  std::vector<Box> boxes;
  float smallest_x = INFINITY, smallest_y = INFINITY;
  for (std::size_t k = 0; k < components.size(); ++k) {
    // Starts inverted, so the first point sets both corners; a component of one point gives a box
    // of zero size.
    Box box{{INFINITY, INFINITY}, {-INFINITY, -INFINITY}};
    for (std::size_t i = 0; i < components[k].size(); ++i) {
      const Vec2 p = components[k][i];
      // Shape kept: a pure translation of the input.
      const Vec2 shift = p - before[k][i];
      const Vec2 first_shift = components[k][0] - before[k][0];
      EXPECT_NEAR(shift.x, first_shift.x, 1e-4);
      EXPECT_NEAR(shift.y, first_shift.y, 1e-4);
      box.low = {std::min(box.low.x, p.x), std::min(box.low.y, p.y)};
      box.high = {std::max(box.high.x, p.x), std::max(box.high.y, p.y)};
    }
    smallest_x = std::min(smallest_x, box.low.x);
    smallest_y = std::min(smallest_y, box.low.y);
    boxes.push_back(box);
  }
  for (std::size_t a = 0; a < boxes.size(); ++a) {
    for (std::size_t b = a + 1; b < boxes.size(); ++b) {
      // Strict comparisons: boxes that merely touch count as overlapping, so a gap is required
      // even between single points.
      const bool apart = boxes[a].high.x < boxes[b].low.x || boxes[b].high.x < boxes[a].low.x ||
                         boxes[a].high.y < boxes[b].low.y || boxes[b].high.y < boxes[a].low.y;
      EXPECT_TRUE(apart) << a << " overlaps " << b;
    }
  }
  EXPECT_GT(smallest_x, 0.0f);
  EXPECT_GT(smallest_y, 0.0f);
}

TEST(PackDrawings, MovesDrawingsKeptInOneArrayAsPackComponentsDoes) {
  // Drawings of one node (zero boxes) and of several, one drawing alone among them; the flat
  // array's slices must be exactly the drawings, neither shifted by one nor cut short.
  std::mt19937 random(11);
  for (const std::size_t count : {1u, 2u, 7u, 60u}) {
    std::vector<std::vector<Vec2>> drawings(count);
    for (auto& d : drawings) {
      d.resize(1 + random() % 5);
      for (auto& p : d)
        p = {std::uniform_real_distribution<float>(-3, 3)(random),
             std::uniform_real_distribution<float>(-3, 3)(random)};
    }
    // Flattened before pack_components moves the drawings, so both calls start from the same
    // positions. Drawing k occupies starts[k] up to starts[k + 1], hence one more start than
    // drawings.
    std::vector<Vec2> flat;
    std::vector<std::size_t> starts = {0};
    for (const auto& d : drawings) {
      flat.insert(flat.end(), d.begin(), d.end());
      starts.push_back(flat.size());
    }
    pack_components(drawings);
    pack_drawings(flat, starts);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t j = 0; j < drawings[k].size(); ++j) {
        const Vec2 got = flat[starts[k] + j];
        ASSERT_EQ(testing::bits(got.x), testing::bits(drawings[k][j].x)) << count << " " << k;
        ASSERT_EQ(testing::bits(got.y), testing::bits(drawings[k][j].y)) << count << " " << k;
      }
    }
  }
}

// The last start, 4, exceeds the 3 positions; an empty list lacks even the leading 0.
TEST(PackDrawings, StartsBeyondThePositionsAreAnInternalFailure) {
  std::vector<Vec2> positions(3);
  const std::vector<std::size_t> past_the_end = {0, 2, 4};
  EXPECT_ANY_INTERNAL_ERROR(pack_drawings(positions, past_the_end));
  EXPECT_ANY_INTERNAL_ERROR(pack_drawings(positions, {}));
}

}  // namespace
}  // namespace quorvane
