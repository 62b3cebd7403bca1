// The transforms' bodies, written once for two builds of pocketfft: fft.cpp includes
// this inside its unnamed namespace with the plain library, kernels_avx2.cpp with the
// copy it builds for AVX2 under another name. Both include <pocketfft_hdronly.h>, <complex>
// and <cstring> first; no other file includes this one.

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
