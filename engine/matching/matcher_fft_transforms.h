// The transforms' bodies, written once for two builds of pocketfft: matcher_fft.cpp includes
// this inside its unnamed namespace with the plain library, matcher_kernels_avx2.cpp with the
// copy it builds for AVX2 under another name. Both include <pocketfft_hdronly.h>,
// <algorithm>, <complex>, <cstring> and <vector> first; no other file includes this one.

// Strides in bytes, as pocketfft takes them.
pocketfft::stride_t complex_strides(int cols) {
  const auto complex_row = static_cast<std::ptrdiff_t>(cols / 2 + 1) *
                           static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  return {complex_row, static_cast<std::ptrdiff_t>(sizeof(std::complex<float>))};
}

pocketfft::stride_t real_strides(int cols) {
  return {static_cast<std::ptrdiff_t>(matcher_fft::row_floats(cols)) *
              static_cast<std::ptrdiff_t>(sizeof(float)),
          static_cast<std::ptrdiff_t>(sizeof(float))};
}

std::complex<float>* as_complex(float* plane) {
  return reinterpret_cast<std::complex<float>*>(plane);
}

// Rows first, only the filled ones (each row is copied out before its spectrum is written
// back, so in place is safe), then the columns over the whole height.
void forward_plane(float* plane, int rows, int cols, int filled) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  std::memset(plane + static_cast<std::size_t>(filled) * 2 * half, 0,
              static_cast<std::size_t>(rows - filled) * half * sizeof(std::complex<float>));
  pocketfft::r2c<float>({static_cast<std::size_t>(filled), width}, real_strides(cols),
                        complex_strides(cols), 1, pocketfft::FORWARD, plane, as_complex(plane),
                        1.0f);
  pocketfft::c2c<float>({static_cast<std::size_t>(rows), half}, complex_strides(cols),
                        complex_strides(cols), {0}, pocketfft::FORWARD, as_complex(plane),
                        as_complex(plane), 1.0f);
}

// Columns over the whole height, then only the wanted rows.
void inverse_plane(float* plane, int rows, int cols, int wanted, float scale) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  pocketfft::c2c<float>({static_cast<std::size_t>(rows), half}, complex_strides(cols),
                        complex_strides(cols), {0}, pocketfft::BACKWARD, as_complex(plane),
                        as_complex(plane), 1.0f);
  pocketfft::c2r<float>({static_cast<std::size_t>(wanted), width}, complex_strides(cols),
                        real_strides(cols), 1, pocketfft::BACKWARD, as_complex(plane), plane,
                        scale);
}

// Rows are transformed and turned into columns (and back) this many at a time: each column's
// share of a block is one or two cache lines, and the block stays in the second-level cache.
constexpr int ROW_BLOCK = 16;
// Columns whose products are made right before their transform, while they are in the cache.
constexpr std::size_t PRODUCT_COLUMNS = 16;

pocketfft::stride_t column_strides(int rows) {
  return {
      static_cast<std::ptrdiff_t>(rows) * static_cast<std::ptrdiff_t>(sizeof(std::complex<float>)),
      static_cast<std::ptrdiff_t>(sizeof(std::complex<float>))};
}

void forward_columns_plane(float* plane, int rows, int cols, int filled, matcher_fft::RowFill fill,
                           const void* context) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  const auto height = static_cast<std::size_t>(rows);
  const auto row_floats = static_cast<std::size_t>(matcher_fft::row_floats(cols));
  std::vector<float> block(static_cast<std::size_t>(ROW_BLOCK) * row_floats);
  std::complex<float>* columns = as_complex(plane);
  const std::complex<float>* spectra = as_complex(block.data());
  for (int top = 0; top < filled; top += ROW_BLOCK) {
    const int count = std::min(ROW_BLOCK, filled - top);
    for (int r = 0; r < count; ++r) {
      fill(context, top + r, block.data() + static_cast<std::size_t>(r) * row_floats);
    }
    pocketfft::r2c<float>({static_cast<std::size_t>(count), width}, real_strides(cols),
                          complex_strides(cols), 1, pocketfft::FORWARD, block.data(),
                          as_complex(block.data()), 1.0f);
    for (std::size_t j = 0; j < half; ++j) {
      std::complex<float>* column = columns + j * height + static_cast<std::size_t>(top);
      for (int r = 0; r < count; ++r) column[r] = spectra[static_cast<std::size_t>(r) * half + j];
    }
  }
  for (std::size_t j = 0; j < half; ++j) {
    std::memset(static_cast<void*>(columns + j * height + static_cast<std::size_t>(filled)), 0,
                (height - static_cast<std::size_t>(filled)) * sizeof(std::complex<float>));
  }
  pocketfft::c2c<float>({half, height}, column_strides(rows), column_strides(rows), {1},
                        pocketfft::FORWARD, columns, columns, 1.0f);
}

void inverse_columns_plane(float* plane, int rows, int cols, int wanted, float scale,
                           const matcher_fft::SpectrumProducts* products,
                           matcher_fft::ProductFn add_product, matcher_fft::RowUse use,
                           const void* context) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  const auto height = static_cast<std::size_t>(rows);
  const auto row_floats = static_cast<std::size_t>(matcher_fft::row_floats(cols));
  std::complex<float>* columns = as_complex(plane);
  for (std::size_t first = 0; first < half; first += PRODUCT_COLUMNS) {
    const std::size_t count = std::min(PRODUCT_COLUMNS, half - first);
    const std::size_t from = 2 * first * height;
    if (products) {
      for (int k = 0; k < products->count; ++k) {
        add_product(products->a[k] + from, products->b[k] + from, plane + from, 2 * count * height,
                    k > 0);
      }
    }
    pocketfft::c2c<float>({count, height}, column_strides(rows), column_strides(rows), {1},
                          pocketfft::BACKWARD, columns + first * height, columns + first * height,
                          1.0f);
  }
  std::vector<float> block(static_cast<std::size_t>(ROW_BLOCK) * row_floats);
  std::complex<float>* spectra = as_complex(block.data());
  for (int top = 0; top < wanted; top += ROW_BLOCK) {
    const int count = std::min(ROW_BLOCK, wanted - top);
    for (std::size_t j = 0; j < half; ++j) {
      const std::complex<float>* column = columns + j * height + static_cast<std::size_t>(top);
      for (int r = 0; r < count; ++r) spectra[static_cast<std::size_t>(r) * half + j] = column[r];
    }
    pocketfft::c2r<float>({static_cast<std::size_t>(count), width}, complex_strides(cols),
                          real_strides(cols), 1, pocketfft::BACKWARD, spectra, block.data(), scale);
    for (int r = 0; r < count; ++r) {
      use(context, top + r, block.data() + static_cast<std::size_t>(r) * row_floats);
    }
  }
}
