// Block pricing: the pricer of the transportation simplex for all but tall and
// wide problems.
#pragma once

#include <cstddef>
#include <vector>

#include "basis_tree.hpp"
#include "pricer.hpp"

namespace tavro::solvers {

// Finds the entering cell (see pricer.hpp), the cell a strict row-major scan of
// the non-basic cells picks, without evaluating most cells.
//
// Each row is cut into blocks of kBlock columns and groups of kGroup blocks, and
// the pricer keeps the smallest cost of the non-basic cells of every block, group
// and row. Rounding is monotone, so (min cost - u[i]) - (max v over the block) is
// a lower bound of every reduced cost of the block that is not NaN, and likewise
// for a group or a row. A row, group or block whose bound is not below the best
// reduced cost found so far cannot hold a cell the scan would pick, and is
// skipped; the blocks left are scanned cell by cell. The bounds are compared two
// at a time, and the rows, groups and blocks left are visited in order through
// bit masks.
//
// A block's bound is tight when its columns have about the same v, which the
// column order of costs such as distances does not give. Where the bounds are
// measured to be loose (too many blocks scanned per pricing), the priced copy
// keeps its columns ordered by v, sorted again every kWindow pricings: the scan
// then visits the cells of a row out of column order, and among equal reduced
// costs of one row the lowest column still wins.
//
// Small problems skip the bounds: reading every cell costs less than keeping
// them up to date.
class BlockPricer final : public Pricer {
 public:
  static constexpr std::size_t kBlock = 8;
  static constexpr std::size_t kGroup = 8;
  static constexpr std::size_t kDirectCells = 1024;
  // Pricings between two measures of the bounds, and between two sorts by v.
  static constexpr std::size_t kWindow = 200;
  // Columns are ordered by v once more than this share of the blocks is scanned.
  static constexpr double kLooseShare = 0.02;

  // Sets the pricer up for an n-by-m cost matrix (reusing the room an earlier,
  // larger one took); no cell is basic yet.
  void reset(const double *cost, std::size_t n, std::size_t m);

  void set_basic(std::size_t row, std::size_t column) override;
  void set_nonbasic(std::size_t row, std::size_t column) override;
  bool price(const double *u, const double *v, double tol, std::size_t &row,
             std::size_t &column) override;
  // Every cell, at worst.
  std::size_t work() const override { return n_ * m_; }

 private:
  // A cell found by a scan; row is kNone while there is none.
  struct Found {
    std::size_t row = kNone, column = 0;
  };

  // The smallest priced cost (NaNs ignored) of a block, of the blocks of a
  // group, of the groups of a row.
  double cost_min_of_block(std::size_t row, std::size_t block) const;
  double block_min_of_group(std::size_t row, std::size_t group) const;
  double group_min_of_row(std::size_t row) const;
  // The pricing by the bounds, with the columns of the priced copy in v order
  // or in their own.
  template <bool kOrdered>
  bool price_by_bounds(const double *u, const double *v, double tol, std::size_t &row,
                       std::size_t &column);
  // Orders the columns of the priced copy by v (lowest column first among
  // equal values, NaNs last) and computes the block and group minima anew.
  void order_columns(const double *v);
  // The strict row-major scan itself, every cell read.
  bool price_directly(const double *u, const double *v, double tol, std::size_t &row,
                      std::size_t &column) const;
  // Scans the blocks of `row` whose bound is below `limit`, in order: a cell
  // whose reduced cost is below `limit` is found and lowers `limit` to it. With
  // kOrdered, v is in position order and the row's lowest column among its
  // cells at the minimum is found. Counts the blocks read into scanned_.
  template <bool kOrdered>
  void scan_row(std::size_t row, double ui, const double *v, double &limit, Found &found);

  const double *cost_ = nullptr;
  std::size_t n_ = 0, m_ = 0, blocks_ = 0, groups_ = 0;
  bool direct_ = false;  // priced by reading every cell; no minima kept
  // The costs, +inf in the basic cells, from priced_offset_ in priced_room_.
  double *priced_cost() { return priced_room_.data() + priced_offset_; }
  const double *priced_cost() const { return priced_room_.data() + priced_offset_; }
  std::vector<double> priced_room_;
  std::size_t priced_offset_ = 0;
  std::vector<double> block_min_;    // n * blocks_ smallest priced costs, NaNs ignored
  std::vector<double> group_min_;    // n * groups_ smallest priced costs
  std::vector<double> row_min_;      // n smallest priced costs
  std::vector<double> block_vmax_;   // scratch: largest v per block, NaNs ignored
  std::vector<double> group_vmax_;   // scratch: largest v per group
  std::vector<double> row_bound_;    // scratch: lower bound of each row's reduced costs
  std::vector<double> chunk_bound_;  // scratch: the smallest row bound of every 64 rows
  // Column order of the priced copy and the minima: column_at_[p] is the column
  // at position p, position_of_[j] the position of column j.
  bool ordered_ = false;
  std::vector<std::size_t> column_at_, position_of_;
  std::vector<double> v_ordered_;   // scratch: v in position order
  std::vector<double> row_scratch_;  // scratch: a row being reordered
  std::vector<std::size_t> order_scratch_;  // scratch: the columns in their new order
  std::size_t pricings_ = 0;        // in the current window
  std::size_t scanned_ = 0;         // blocks read in the current window
};

}  // namespace tavro::solvers
