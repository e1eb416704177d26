// The execution engine's numeric steps: traded-day masks, per-stock traded-day indexes,
// gathering a stock's values on its traded days, and placing an evaluated stock series into
// the last traded days of one column of the column-major date-by-stock result.
//
// Layout: a date-by-stock table is a column-major (Fortran order) matrix of `nrows` trading
// days; one stock's column is contiguous. Strides are in elements so that a column of a
// row-major matrix (stride = number of columns) is served without a copy.
//
// NaN and infinity policy:
// - A day is traded when its volume is above 0. A NaN volume is not above 0, so it marks an
//   untraded day, as do 0 and negative volumes; +inf counts as traded.
// - Values are moved, never combined: NaN and +-inf pass through gathering and placement
//   unchanged, and cells that receive no value keep what they hold (the engine fills its
//   result with NaN first).
//
// Bounds: every read and write is checked against the buffer sizes the caller states.
// A series longer than the stock's traded days (it has no place under the last-traded-days
// rule) or of more than one dimension throws `SeriesPlacementError`; a traded-day index outside
// the column throws `std::out_of_range`. Nothing is written when a check fails. An empty
// series writes nothing.
//
// Long-to-wide: a long column holds one value per (stock, day) pair, each pair given by its
// codes into the stock and day levels. `observed_codes` renumbers a level's codes to the entries
// that occur, keeping the level's order (what pandas' unstack keeps); `scatter_long` writes each
// value into its cell of the column-major day-by-stock matrix and refuses a pair seen twice.
//
// Algorithm: the traded-day index is the ascending list of row positions whose mask entry is
// true (D entries). A series of L <= D values goes to rows index[D - L] .. index[D - 1], in
// order: its last element lands on the stock's last traded day. Gathering with a skip of s
// reads rows index[s] .. index[D - 1] (the first s traded days are the factor's shift).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorbel {
namespace engine {

// An evaluated series that cannot be laid out over a stock's traded days.
class SeriesPlacementError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Marks traded days (volume above 0) of one volume column; returns how many there are.
template <class T>
inline std::size_t traded_day_mask(const T* volume, std::size_t nrows, std::ptrdiff_t stride, bool* mask) {
    std::size_t traded = 0;
    for (std::size_t r = 0; r < nrows; ++r) {
        // `v > 0` is false for NaN: a day without a volume figure is untraded.
        const bool t = volume[static_cast<std::ptrdiff_t>(r) * stride] > T(0);
        mask[r] = t;
        traded += t;
    }
    return traded;
}

inline std::size_t count_traded(const bool* mask, std::size_t nrows) {
    std::size_t traded = 0;
    for (std::size_t r = 0; r < nrows; ++r) traded += mask[r];
    return traded;
}

// The ascending row positions of the traded days.
inline void traded_day_index(const bool* mask, std::size_t nrows, std::vector<std::int64_t>& index) {
    index.clear();
    for (std::size_t r = 0; r < nrows; ++r)
        if (mask[r]) index.push_back(static_cast<std::int64_t>(r));
}

inline void check_traded_index(const std::int64_t* index, std::size_t ntraded, std::size_t nrows) {
    for (std::size_t k = 0; k < ntraded; ++k)
        if (index[k] < 0 || static_cast<std::size_t>(index[k]) >= nrows)
            throw std::out_of_range("traded-day position " + std::to_string(index[k]) + " outside a column of " +
                                    std::to_string(nrows) + " days");
}

// Checks that a series of `ndim` dimensions and `length` values fits `ntraded` traded days.
inline void check_series(int ndim, std::size_t length, std::size_t ntraded) {
    if (ndim != 1)
        throw SeriesPlacementError("evaluated to an array of " + std::to_string(ndim) +
                                   " dimensions, expected a one-dimensional series");
    if (length > ntraded)
        throw SeriesPlacementError("evaluated to " + std::to_string(length) + " values for " +
                                   std::to_string(ntraded) + " traded days");
}

// Places `values` (length values, `stride` elements apart) into the last traded days of a
// column of `nrows` cells.
template <class T>
inline void place_series(double* column, std::size_t nrows, const std::int64_t* index, std::size_t ntraded,
                         const T* values, std::size_t length, std::ptrdiff_t stride) {
    check_series(1, length, ntraded);
    const std::int64_t* dest = index + (ntraded - length);
    check_traded_index(dest, length, nrows);
    for (std::size_t k = 0; k < length; ++k)
        column[dest[k]] = static_cast<double>(values[static_cast<std::ptrdiff_t>(k) * stride]);
}

// A plain number fills the whole column, traded days or not.
inline void fill_column(double* column, std::size_t nrows, double value) {
    for (std::size_t r = 0; r < nrows; ++r) column[r] = value;
}

// Reads a column's values on the traded days, without the first `skip` of them, into `out`
// (room for ntraded - skip values, none when skip >= ntraded). Returns the count written.
template <class T>
inline std::size_t gather_traded(const T* column, std::size_t nrows, std::ptrdiff_t stride, const std::int64_t* index,
                                 std::size_t ntraded, std::size_t skip, T* out) {
    if (skip >= ntraded) return 0;
    check_traded_index(index + skip, ntraded - skip, nrows);
    for (std::size_t k = skip; k < ntraded; ++k) out[k - skip] = column[index[k] * stride];
    return ntraded - skip;
}

// Two values for one (stock, day) cell of a long column.
class DuplicateEntry : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Renumbers codes into a level of `nlevel` entries to the entries that occur, in level order.
// `kept` receives the level positions that occur. Returns false (leaving `out` partly written)
// when a code is negative (a missing label) or not below `nlevel`.
inline bool observed_codes(const std::int64_t* codes, std::size_t n, std::size_t nlevel, std::int64_t* out,
                           std::vector<std::int64_t>& kept) {
    std::vector<std::int64_t> renumber(nlevel, -1);
    for (std::size_t k = 0; k < n; ++k) {
        if (codes[k] < 0 || static_cast<std::size_t>(codes[k]) >= nlevel) return false;
        renumber[codes[k]] = 0;
    }
    kept.clear();
    for (std::size_t i = 0; i < nlevel; ++i)
        if (renumber[i] == 0) {
            renumber[i] = static_cast<std::int64_t>(kept.size());
            kept.push_back(static_cast<std::int64_t>(i));
        }
    for (std::size_t k = 0; k < n; ++k) out[k] = renumber[codes[k]];
    return true;
}

// Writes values[k] to cell (row[k], col[k]) of a column-major nrows x ncols matrix whose other
// cells keep what they hold. Codes must lie inside the matrix (std::out_of_range otherwise);
// a cell written twice throws DuplicateEntry.
template <class T>
inline void scatter_long(const std::int64_t* row, const std::int64_t* col, const T* values, std::size_t n,
                         std::size_t nrows, std::size_t ncols, double* out) {
    std::vector<bool> written(nrows * ncols, false);
    for (std::size_t k = 0; k < n; ++k) {
        if (row[k] < 0 || col[k] < 0 || static_cast<std::size_t>(row[k]) >= nrows ||
            static_cast<std::size_t>(col[k]) >= ncols)
            throw std::out_of_range("long value outside the day-by-stock matrix");
        const std::size_t cell = static_cast<std::size_t>(col[k]) * nrows + static_cast<std::size_t>(row[k]);
        if (written[cell]) throw DuplicateEntry("Index contains duplicate entries, cannot reshape");
        written[cell] = true;
        out[cell] = static_cast<double>(values[k]);
    }
}

// Whether a stock is listed on each day: listed <= day and (not delisted or day < delisted).
// Days and listing dates are comparable integers (for example YYYYMMDD); `not_delisted` as the
// delisting date marks a stock still listed.
constexpr std::int64_t not_delisted = std::numeric_limits<std::int64_t>::max();

inline void listed_day_mask(const std::int64_t* days, std::size_t ndays, std::int64_t listed, std::int64_t delisted,
                            bool* mask) {
    for (std::size_t r = 0; r < ndays; ++r) mask[r] = days[r] >= listed && days[r] < delisted;
}

// "YYYY-MM-DD" or "YYYYMMDD" to the integer YYYYMMDD ("0000-00-00" gives 0). Returns -1 for
// text of any other shape.
inline std::int64_t date_text_to_int(const std::string& text) {
    const bool dashed = text.size() == 10 && text[4] == '-' && text[7] == '-';
    if (!dashed && text.size() != 8) return -1;
    std::int64_t v = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (dashed && (i == 4 || i == 7)) continue;
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace engine
}  // namespace zorbel
