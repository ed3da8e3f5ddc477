// Small matrices written out as value lists, and their values read back as
// one list, for the tests of the matrix operations.
#ifndef ORVANE_TESTS_SUPPORT_MATRIXVALUES_H
#define ORVANE_TESTS_SUPPORT_MATRIXVALUES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

// A rows x cols matrix "m" filled row by row from `v`.
inline MatrixPtr Make(uint32_t rows, uint32_t cols, std::vector<double> v) {
  MatrixPtr m(InitMatrix("m", rows, cols));
  for (size_t i = 0; i < v.size(); i++) m->data[i] = v[i];
  return m;
}

// All values of `m`, row by row.
inline std::vector<double> Values(const Matrix *m) {
  return std::vector<double>(m->data, m->data + static_cast<size_t>(m->rows) * m->cols);
}

#endif
