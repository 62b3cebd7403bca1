// The transforms' bodies, written once for two builds of pocketfft: fft.cpp includes
// this inside its unnamed namespace with the plain library, kernels_avx2.cpp with the
// copy it builds for AVX2 under another name. Both include pocketfft.h, <array>,
// <complex>, <cstdint>, <cstring>, <memory>, <mutex>, <new> and <vector> first; no other file
// includes this one.
//
// pocketfft's own multi-dimensional calls look their plan up in a cache behind one mutex
// and allocate a gather buffer on every call; with many workers transforming at once
// that lock and the heap are shared by all of them. Here each transform holds a set of
// plans and a gather buffer of its own (taken from a shelf under one short lock), and the
// row and column passes are the library's loops written out: the same plans, the same
// groups of rows or columns per vector, the same copies, so the numbers are the library's
// to the bit (matcher_fft_test compares them).

namespace pf = pocketfft::detail;

constexpr std::size_t lanes = pf::VLEN<float>::val;

// Plans for the last few lengths transformed, and a gather buffer.
class WorkerPlans {
 public:
  const pf::pocketfft_c<float>& column_plan(std::size_t length) {
    return find(columns_, length, next_column_);
  }
  const pf::pocketfft_r<float>& row_plan(std::size_t length) {
    return find(rows_, length, next_row_);
  }
  // At least `bytes` of storage aligned for pocketfft's vectors.
  char* scratch(std::size_t bytes) {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_.data();
  }

 private:
  // A search transforms at one height and one width; a few more serve the self-check's page
  // and the next screens.
  static constexpr std::size_t kept = 4;

  template <typename Plan>
  static const Plan& find(std::array<std::unique_ptr<Plan>, kept>& plans, std::size_t length,
                          std::size_t& next) {
    for (const auto& plan : plans)
      if (plan && plan->length() == length) return *plan;
    auto& slot = plans[next];
    next = (next + 1) % kept;
    slot = std::make_unique<Plan>(length);
    return *slot;
  }

  std::array<std::unique_ptr<pf::pocketfft_c<float>>, kept> columns_;
  std::array<std::unique_ptr<pf::pocketfft_r<float>>, kept> rows_;
  std::size_t next_column_ = 0;
  std::size_t next_row_ = 0;
  pf::arr<char> scratch_;
};

// The plans in use, one set per transform running; a set goes back to the shelf after its
// transform, so there are never more than transforms have run at once. (Not thread_local:
// mingw's threads free their thread-local storage before running its destructors.)
class PlansShelf {
 public:
  std::unique_ptr<WorkerPlans> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<WorkerPlans> plans = std::move(free_.back());
        free_.pop_back();
        return plans;
      }
    }
    return std::make_unique<WorkerPlans>();
  }
  // Called from a destructor: where the shelf cannot grow, the set is dropped instead.
  void give_back(std::unique_ptr<WorkerPlans> plans) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.push_back(std::move(plans));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<WorkerPlans>> free_;
};

PlansShelf& plans_shelf() {
  static PlansShelf shelf;
  return shelf;
}

// One transform's hold on a set of plans.
class HeldPlans {
 public:
  HeldPlans() : plans_(plans_shelf().take()) {}
  ~HeldPlans() { plans_shelf().give_back(std::move(plans_)); }
  HeldPlans(const HeldPlans&) = delete;
  HeldPlans& operator=(const HeldPlans&) = delete;
  WorkerPlans& operator*() { return *plans_; }

 private:
  std::unique_ptr<WorkerPlans> plans_;
};

// One complex transform down every column of a plane of `rows` rows of `half` complex
// values; `lanes` neighbouring columns at a time, the columns left over one by one.
void column_pass(WorkerPlans& plans, pf::cmplx<float>* plane, std::size_t rows, std::size_t half,
                 bool forward) {
  const auto& plan = plans.column_plan(rows);
  std::size_t x = 0;
#ifndef POCKETFFT_NO_VECTORS
  if (half >= lanes) {
    using Vec = pf::vtype_t<float>;
    auto* buffer = reinterpret_cast<pf::cmplx<Vec>*>(plans.scratch(rows * sizeof(pf::cmplx<Vec>)));
    for (; x + lanes <= half; x += lanes) {
      for (std::size_t y = 0; y < rows; ++y) {
        const pf::cmplx<float>* in = plane + y * half + x;
        for (std::size_t j = 0; j < lanes; ++j) {
          buffer[y].r[j] = in[j].r;
          buffer[y].i[j] = in[j].i;
        }
      }
      plan.exec(buffer, 1.0f, forward);
      for (std::size_t y = 0; y < rows; ++y) {
        pf::cmplx<float>* out = plane + y * half + x;
        for (std::size_t j = 0; j < lanes; ++j) out[j].Set(buffer[y].r[j], buffer[y].i[j]);
      }
    }
  }
#endif
  auto* single =
      reinterpret_cast<pf::cmplx<float>*>(plans.scratch(rows * sizeof(pf::cmplx<float>)));
  for (; x < half; ++x) {
    for (std::size_t y = 0; y < rows; ++y) single[y] = plane[y * half + x];
    plan.exec(single, 1.0f, forward);
    for (std::size_t y = 0; y < rows; ++y) plane[y * half + x] = single[y];
  }
}

// Real rows of `cols` values, each starting a row of `half` complex values, into their
// half spectra in place (each group of rows is copied out before its spectra are written).
void row_pass_forward(WorkerPlans& plans, float* plane, std::size_t count, std::size_t cols,
                      std::size_t half) {
  const auto& plan = plans.row_plan(cols);
  const std::size_t stride = 2 * half;
  std::size_t y = 0;
#ifndef POCKETFFT_NO_VECTORS
  if (count >= lanes) {
    using Vec = pf::vtype_t<float>;
    auto* buffer = reinterpret_cast<Vec*>(plans.scratch(cols * sizeof(Vec)));
    for (; y + lanes <= count; y += lanes) {
      for (std::size_t i = 0; i < cols; ++i)
        for (std::size_t j = 0; j < lanes; ++j) buffer[i][j] = plane[(y + j) * stride + i];
      plan.exec(buffer, 1.0f, true);
      for (std::size_t j = 0; j < lanes; ++j) {
        auto* out = reinterpret_cast<pf::cmplx<float>*>(plane + (y + j) * stride);
        out[0].Set(buffer[0][j]);
        std::size_t i = 1, k = 1;
        for (; i < cols - 1; i += 2, ++k) out[k].Set(buffer[i][j], buffer[i + 1][j]);
        if (i < cols) out[k].Set(buffer[i][j]);
      }
    }
  }
#endif
  auto* single = reinterpret_cast<float*>(plans.scratch(cols * sizeof(float)));
  for (; y < count; ++y) {
    float* row = plane + y * stride;
    std::memcpy(single, row, cols * sizeof(float));
    plan.exec(single, 1.0f, true);
    auto* out = reinterpret_cast<pf::cmplx<float>*>(row);
    out[0].Set(single[0]);
    std::size_t i = 1, k = 1;
    for (; i < cols - 1; i += 2, ++k) out[k].Set(single[i], single[i + 1]);
    if (i < cols) out[k].Set(single[i]);
  }
}

// The first `count` half spectra back into real rows of `cols` values times `scale`, in place.
void row_pass_inverse(WorkerPlans& plans, float* plane, std::size_t count, std::size_t cols,
                      std::size_t half, float scale) {
  const auto& plan = plans.row_plan(cols);
  const std::size_t stride = 2 * half;
  std::size_t y = 0;
#ifndef POCKETFFT_NO_VECTORS
  if (count >= lanes) {
    using Vec = pf::vtype_t<float>;
    auto* buffer = reinterpret_cast<Vec*>(plans.scratch(cols * sizeof(Vec)));
    for (; y + lanes <= count; y += lanes) {
      for (std::size_t j = 0; j < lanes; ++j) {
        const auto* in = reinterpret_cast<const pf::cmplx<float>*>(plane + (y + j) * stride);
        buffer[0][j] = in[0].r;
        std::size_t i = 1, k = 1;
        for (; i < cols - 1; i += 2, ++k) {
          buffer[i][j] = in[k].r;
          buffer[i + 1][j] = in[k].i;
        }
        if (i < cols) buffer[i][j] = in[k].r;
      }
      plan.exec(buffer, scale, false);
      for (std::size_t i = 0; i < cols; ++i)
        for (std::size_t j = 0; j < lanes; ++j) plane[(y + j) * stride + i] = buffer[i][j];
    }
  }
#endif
  auto* single = reinterpret_cast<float*>(plans.scratch(cols * sizeof(float)));
  for (; y < count; ++y) {
    float* row = plane + y * stride;
    const auto* in = reinterpret_cast<const pf::cmplx<float>*>(row);
    single[0] = in[0].r;
    std::size_t i = 1, k = 1;
    for (; i < cols - 1; i += 2, ++k) {
      single[i] = in[k].r;
      single[i + 1] = in[k].i;
    }
    if (i < cols) single[i] = in[k].r;
    plan.exec(single, scale, false);
    std::memcpy(row, single, cols * sizeof(float));
  }
}

pf::cmplx<float>* as_complex(float* plane) { return reinterpret_cast<pf::cmplx<float>*>(plane); }

// Rows first, only the filled ones, then the columns over the whole height.
void forward_plane(float* plane, int rows, int cols, int filled) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  std::memset(plane + static_cast<std::size_t>(filled) * 2 * half, 0,
              static_cast<std::size_t>(rows - filled) * half * sizeof(std::complex<float>));
  HeldPlans plans;
  row_pass_forward(*plans, plane, static_cast<std::size_t>(filled), width, half);
  column_pass(*plans, as_complex(plane), static_cast<std::size_t>(rows), half, true);
}

// Columns over the whole height, then only the wanted rows.
void inverse_plane(float* plane, int rows, int cols, int wanted, float scale) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  HeldPlans plans;
  column_pass(*plans, as_complex(plane), static_cast<std::size_t>(rows), half, false);
  row_pass_inverse(*plans, plane, static_cast<std::size_t>(wanted), width, half, scale);
}

// Spectra in column groups: the complex half spectrum of a plane, cut into groups of `lanes`
// neighbouring columns (the last one padded with zeros), each group stored as its whole
// column of rows, a row's `lanes` real parts followed by their imaginary parts. The column
// transforms then run on contiguous memory in place, and the product of two spectra reads
// them in order.
#ifndef POCKETFFT_NO_VECTORS
using Lane = pf::vtype_t<float>;
inline float lane_of(const Lane& v, std::size_t j) { return v[j]; }
inline void set_lane(Lane& v, std::size_t j, float value) { v[j] = value; }
#else
using Lane = float;
inline float lane_of(const Lane& v, std::size_t) { return v; }
inline void set_lane(Lane& v, std::size_t, float value) { v = value; }
#endif
using LaneComplex = pf::cmplx<Lane>;
constexpr std::size_t group_lanes = sizeof(Lane) / sizeof(float);

std::size_t column_groups(int cols) {
  return (static_cast<std::size_t>(cols) / 2 + 1 + group_lanes - 1) / group_lanes;
}

// Value k of a real row's half spectrum as pocketfft's real transform leaves it: the zero
// frequency first, then real and imaginary parts, the last one real for an even width.
struct HalfSpectrum {
  std::size_t cols;
  std::size_t half;

  template <typename At>
  void get(const At& at, std::size_t k, float& real, float& imaginary) const {
    if (k == 0) {
      real = at(0);
      imaginary = 0.0f;
    } else if (k >= half) {
      real = 0.0f;
      imaginary = 0.0f;
    } else if (2 * k == cols) {
      real = at(cols - 1);
      imaginary = 0.0f;
    } else {
      real = at(2 * k - 1);
      imaginary = at(2 * k);
    }
  }
};

// Row y of `source` as the transform's real values: one channel of the pixels less the
// shift, zeros beyond the pixels up to `width`.
template <typename Put>
void source_row(const matcher_fft::RealRows& source, std::size_t y, std::size_t width,
                const Put& put) {
  const std::uint8_t* pixel = source.pixels + y * source.row_bytes + source.channel;
  const auto cols = static_cast<std::size_t>(source.cols);
  for (std::size_t i = 0; i < cols; ++i) put(i, static_cast<float>(pixel[3 * i] - source.shift));
  for (std::size_t i = cols; i < width; ++i) put(i, 0.0f);
}

// `filled` rows of `source` into their grouped spectrum of `rows` x `cols`; the rows below
// count as zeros.
void forward_grouped_plane(const matcher_fft::RealRows& source, int rows, int cols, int filled,
                           float* spectrum) {
  const auto width = static_cast<std::size_t>(cols);
  const auto height = static_cast<std::size_t>(rows);
  const auto count = static_cast<std::size_t>(filled);
  const HalfSpectrum layout{width, width / 2 + 1};
  const std::size_t groups = column_groups(cols);
  auto* out = reinterpret_cast<LaneComplex*>(spectrum);
  for (std::size_t g = 0; g < groups; ++g)
    std::memset(static_cast<void*>(out + g * height + count), 0,
                (height - count) * sizeof(LaneComplex));
  HeldPlans plans;
  const auto& row_plan = (*plans).row_plan(width);
  std::size_t y = 0;
#ifndef POCKETFFT_NO_VECTORS
  if (count >= pf::VLEN<float>::val) {
    constexpr std::size_t rows_at_once = pf::VLEN<float>::val;
    auto* buffer = reinterpret_cast<Lane*>((*plans).scratch(width * sizeof(Lane)));
    for (; y + rows_at_once <= count; y += rows_at_once) {
      for (std::size_t j = 0; j < rows_at_once; ++j)
        source_row(source, y + j, width, [&](std::size_t i, float v) { buffer[i][j] = v; });
      row_plan.exec(buffer, 1.0f, true);
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t j = 0; j < rows_at_once; ++j) {
          LaneComplex& value = out[g * height + y + j];
          for (std::size_t c = 0; c < group_lanes; ++c) {
            float re = 0.0f;
            float im = 0.0f;
            layout.get([&](std::size_t i) { return buffer[i][j]; }, g * group_lanes + c, re, im);
            set_lane(value.r, c, re);
            set_lane(value.i, c, im);
          }
        }
      }
    }
  }
#endif
  auto* single = reinterpret_cast<float*>((*plans).scratch(width * sizeof(float)));
  for (; y < count; ++y) {
    source_row(source, y, width, [&](std::size_t i, float v) { single[i] = v; });
    row_plan.exec(single, 1.0f, true);
    for (std::size_t g = 0; g < groups; ++g) {
      LaneComplex& value = out[g * height + y];
      for (std::size_t c = 0; c < group_lanes; ++c) {
        float re = 0.0f;
        float im = 0.0f;
        layout.get([&](std::size_t i) { return single[i]; }, g * group_lanes + c, re, im);
        set_lane(value.r, c, re);
        set_lane(value.i, c, im);
      }
    }
  }
  const auto& column_plan = (*plans).column_plan(height);
  for (std::size_t g = 0; g < groups; ++g) column_plan.exec(out + g * height, 1.0f, true);
}

#ifndef POCKETFFT_NO_VECTORS
// out[c * out_step][j] = in[j * in_step][c] for j, c < group_lanes: a square of floats
// transposed, lane by lane or, with AVX, in registers.
inline void transpose_lanes(const Lane* in, std::size_t in_step, Lane* out, std::size_t out_step) {
#if defined(__AVX__)
  static_assert(group_lanes == 8);
  __m256 r[8];
  for (std::size_t j = 0; j < 8; ++j) r[j] = reinterpret_cast<const __m256&>(in[j * in_step]);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  const __m256 columns[8] = {
      _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
      _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
      _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
      _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
  for (std::size_t c = 0; c < 8; ++c) reinterpret_cast<__m256&>(out[c * out_step]) = columns[c];
#else
  for (std::size_t c = 0; c < group_lanes; ++c)
    for (std::size_t j = 0; j < group_lanes; ++j) out[c * out_step][j] = in[j * in_step][c];
#endif
}
#endif

// Rows transformed at once along the rows: a vector's worth, or one without vectors.
#ifndef POCKETFFT_NO_VECTORS
constexpr std::size_t rows_at_once = pf::VLEN<float>::val;
#else
constexpr std::size_t rows_at_once = 1;
#endif

// Floats of a grouped plane of `rows` rows, with room for the inverse transform's work plane
// of as many rows (see correlate_grouped_plane).
std::size_t grouped_floats_of(int rows, int cols) {
  const std::size_t padded =
      (static_cast<std::size_t>(rows) + rows_at_once - 1) / rows_at_once * rows_at_once;
  return column_groups(cols) * padded * 2 * group_lanes;
}

// The first pass of correlations of three channels: for each strip, the inverse column
// transforms of the sum of a[k] * conj(b[k]) over the channels, the first `wanted` rows of
// which go to the strip's `middle` in blocks of rows_at_once rows, a block's groups side by
// side, so that the row pass reads whole runs of memory. Group by group over all the strips,
// so that `b`'s group is read from memory once for all of them.
void inverse_columns_plane(const matcher_fft::StripProduct* strips, int strip_count,
                           const float* const* b, int rows, int cols) {
  const auto height = static_cast<std::size_t>(rows);
  const std::size_t groups = column_groups(cols);
  const auto* b0 = reinterpret_cast<const LaneComplex*>(b[0]);
  const auto* b1 = reinterpret_cast<const LaneComplex*>(b[1]);
  const auto* b2 = reinterpret_cast<const LaneComplex*>(b[2]);
  HeldPlans plans;
  const auto& column_plan = (*plans).column_plan(height);
  auto* column = reinterpret_cast<LaneComplex*>((*plans).scratch(height * sizeof(LaneComplex)));
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t at = g * height;
    for (int s = 0; s < strip_count; ++s) {
      const matcher_fft::StripProduct& strip = strips[s];
      const auto* a0 = reinterpret_cast<const LaneComplex*>(strip.a[0]);
      const auto* a1 = reinterpret_cast<const LaneComplex*>(strip.a[1]);
      const auto* a2 = reinterpret_cast<const LaneComplex*>(strip.a[2]);
      for (std::size_t y = 0; y < height; ++y) {
        const LaneComplex& p0 = a0[at + y];
        const LaneComplex& q0 = b0[at + y];
        const LaneComplex& p1 = a1[at + y];
        const LaneComplex& q1 = b1[at + y];
        const LaneComplex& p2 = a2[at + y];
        const LaneComplex& q2 = b2[at + y];
        column[y].r =
            p0.r * q0.r + p0.i * q0.i + (p1.r * q1.r + p1.i * q1.i) + (p2.r * q2.r + p2.i * q2.i);
        column[y].i =
            p0.i * q0.r - p0.r * q0.i + (p1.i * q1.r - p1.r * q1.i) + (p2.i * q2.r - p2.r * q2.i);
      }
      column_plan.exec(column, 1.0f, false);
      auto* mid = reinterpret_cast<LaneComplex*>(strip.middle);
      const auto count = static_cast<std::size_t>(strip.wanted);
      for (std::size_t y = 0; y < count; y += rows_at_once) {
        const std::size_t n = std::min(rows_at_once, count - y);
        LaneComplex* to = mid + y * groups + g * rows_at_once;
        for (std::size_t t = 0; t < n; ++t) to[t] = column[y + t];
      }
    }
  }
}

// The second pass: the `wanted` rows in `middle` (see inverse_columns_plane) back into real
// rows of `cols` values times `scale`, handed to `take` one after the other.
void inverse_rows_plane(const float* middle, int cols, int wanted, float scale,
                        matcher_fft::RowSink take, void* context) {
  const auto width = static_cast<std::size_t>(cols);
  const auto count = static_cast<std::size_t>(wanted);
  const std::size_t half = width / 2 + 1;
  const std::size_t groups = column_groups(cols);
  const auto* mid = reinterpret_cast<const LaneComplex*>(middle);
  HeldPlans plans;
  const auto& row_plan = (*plans).row_plan(width);
  // Row j of a block into the real transform's order (see HalfSpectrum): values 1 ... of the
  // half spectrum as real and imaginary parts, the last one alone for an even width.
  const std::size_t paired = (width - 1) / 2;  // the values with both parts, after the first
  const auto unpack = [&](const LaneComplex* rows_of_block, std::size_t j, auto&& put) {
    put(0, lane_of(rows_of_block[j].r, 0));
    for (std::size_t k = 1; k <= paired; ++k) {
      const LaneComplex& value = rows_of_block[k / group_lanes * rows_at_once + j];
      put(2 * k - 1, lane_of(value.r, k % group_lanes));
      put(2 * k, lane_of(value.i, k % group_lanes));
    }
    if (width % 2 == 0 && half > 1) {
      const std::size_t k = half - 1;
      put(width - 1, lane_of(rows_of_block[k / group_lanes * rows_at_once + j].r, k % group_lanes));
    }
  };
  std::size_t y = 0;
#ifndef POCKETFFT_NO_VECTORS
  if (count >= rows_at_once) {
    static_assert(rows_at_once == group_lanes);
    // The transformed rows, then the same rows as plain floats for `take`.
    auto* buffer = reinterpret_cast<Lane*>(
        (*plans).scratch(width * sizeof(Lane) + rows_at_once * width * sizeof(float)));
    float* plain = reinterpret_cast<float*>(buffer + width);
    for (; y + rows_at_once <= count; y += rows_at_once) {
      const LaneComplex* rows_of_block = mid + y * groups;
      // A group's rows hold its columns in their lanes; the transform wants a column's rows
      // in the lanes: a transposition per group and part.
      for (std::size_t g = 0; g < groups; ++g) {
        Lane real[group_lanes];
        Lane imaginary[group_lanes];
        transpose_lanes(&rows_of_block[g * rows_at_once].r, 2, real, 1);
        transpose_lanes(&rows_of_block[g * rows_at_once].i, 2, imaginary, 1);
        for (std::size_t c = 0; c < group_lanes; ++c) {
          const std::size_t k = g * group_lanes + c;
          if (k == 0) {
            buffer[0] = real[c];
          } else if (k <= paired) {
            buffer[2 * k - 1] = real[c];
            buffer[2 * k] = imaginary[c];
          } else if (k < half) {
            buffer[width - 1] = real[c];
          }
        }
      }
      row_plan.exec(buffer, scale, false);
      std::size_t i = 0;
      for (; i + group_lanes <= width; i += group_lanes) {
        Lane rows_here[group_lanes];
        transpose_lanes(buffer + i, 1, rows_here, 1);
        for (std::size_t j = 0; j < rows_at_once; ++j)
          std::memcpy(plain + j * width + i, &rows_here[j], sizeof(Lane));
      }
      for (; i < width; ++i)
        for (std::size_t j = 0; j < rows_at_once; ++j) plain[j * width + i] = buffer[i][j];
      for (std::size_t j = 0; j < rows_at_once; ++j)
        take(context, static_cast<int>(y + j), plain + j * width);
    }
  }
#endif
  auto* single = reinterpret_cast<float*>((*plans).scratch(width * sizeof(float)));
  for (; y < count; ++y) {
    const LaneComplex* rows_of_block = mid + y / rows_at_once * rows_at_once * groups;
    unpack(rows_of_block, y % rows_at_once, [&](std::size_t i, float v) { single[i] = v; });
    row_plan.exec(single, scale, false);
    take(context, static_cast<int>(y), single);
  }
}
