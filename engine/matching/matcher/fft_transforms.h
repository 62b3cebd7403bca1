// The transforms' bodies, written once for two builds of pocketfft: fft.cpp includes
// this inside its unnamed namespace with the plain library, kernels_avx2.cpp with the
// copy it builds for AVX2 under another name. Both include pocketfft.h, <array>,
// <complex>, <cstring>, <memory>, <mutex>, <new> and <vector> first; no other file includes
// this one.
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
